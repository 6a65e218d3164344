// libFuzzer target: the Arrow name-column reader on producer data.
//
// Half the inputs describe a well-formed column (entries, layout, slice,
// chunks); the reader must then give exactly those entries, or the first
// fault a plain reference finds (a null where none is allowed, bytes that are
// not UTF-8). The other half fill lengths, offsets, null counts, views,
// buffer counts and sizes with raw values; the reader must refuse or read
// them without touching a byte outside what the Arrow format implies for
// them (the buffers here are allocated to exactly that, so ASan sees any
// overrun). Either way, every schema, array and stream handed over must be
// released exactly once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/name_column.hpp"

namespace {

using lowlevel::ArrowReadError;
using Entries = std::vector<std::optional<std::string>>;

void fail(const char* what) {
  __builtin_printf("fuzz_arrow: %s\n", what);
  std::abort();
}

int g_schemas = 0;
int g_arrays = 0;
int g_streams = 0;

// Buffers owned by one array, each allocated to exactly its size.
struct Owned {
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  std::vector<const void*> pointers;
  std::unique_ptr<ArrowArray> child;
  ArrowArray* child_pointer = nullptr;
};

const void* add_block(Owned& owned, const std::vector<std::uint8_t>& bytes, bool null_if_empty) {
  if (bytes.empty() && null_if_empty) return nullptr;
  // Never a zero-byte block: ASan would still flag reading it.
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  owned.blocks.push_back(std::move(block));
  return bytes.empty() ? owned.blocks.back().get() + 1 : owned.blocks.back().get();
}

void release_array(ArrowArray* array) {
  if (array->release == nullptr) fail("array released twice");
  delete static_cast<Owned*>(array->private_data);
  array->release = nullptr;
  ++g_arrays;
}

void release_child(ArrowArray* array) {
  array->release = nullptr;
}

template <class T>
std::vector<std::uint8_t> raw(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

enum class Layout { kString, kLargeString, kView, kNull };

const char* format_of(Layout layout) {
  switch (layout) {
    case Layout::kString: return "u";
    case Layout::kLargeString: return "U";
    case Layout::kView: return "vu";
    case Layout::kNull: return "n";
  }
  return "?";
}

// Fills a leaf of `layout` holding `entries` from position `offset` on
// (entries before it are padding); `raw_mode` replaces the consistent values
// with raw ones.
ArrowArray build_leaf(FuzzedDataProvider& in, Layout layout, const Entries& entries,
                      std::int64_t offset, bool raw_mode) {
  auto owned = std::make_unique<Owned>();
  ArrowArray a{};
  const auto total = static_cast<std::int64_t>(entries.size());
  a.offset = offset;
  a.length = total - offset;
  std::int64_t nulls = 0;
  std::vector<std::uint8_t> bits(static_cast<std::size_t>((total + 7) / 8), 0);
  for (std::int64_t i = 0; i < total; ++i) {
    if (entries[static_cast<std::size_t>(i)]) {
      bits[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
    } else if (i >= offset) {
      ++nulls;
    }
  }
  a.null_count = nulls;
  if (raw_mode && in.ConsumeBool())
    a.null_count = in.ConsumeIntegralInRange<std::int64_t>(-3, total + 2);
  const bool drop_bits = raw_mode && in.ConsumeBool();
  std::vector<const void*>& p = owned->pointers;
  if (layout == Layout::kNull) {
    // no buffers
  } else if (layout == Layout::kString || layout == Layout::kLargeString) {
    std::vector<std::int64_t> offsets{0};
    std::string bytes;
    for (const auto& e : entries) {
      if (e) bytes += *e;
      offsets.push_back(static_cast<std::int64_t>(bytes.size()));
    }
    if (raw_mode) {
      for (auto& o : offsets) {
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
          o = in.ConsumeIntegralInRange<std::int64_t>(-4, 300);
      }
    }
    // The data buffer is as long as the last offset says, as the format has it.
    const std::int64_t last = offsets.back();
    bytes.resize(static_cast<std::size_t>(last > 0 ? last : 0), 'x');
    p.push_back(drop_bits ? nullptr : add_block(*owned, bits, true));
    if (layout == Layout::kString) {
      std::vector<std::int32_t> narrow(offsets.begin(), offsets.end());
      p.push_back(add_block(*owned, raw(narrow), false));
    } else {
      p.push_back(add_block(*owned, raw(offsets), false));
    }
    p.push_back(add_block(*owned, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), true));
  } else {
    std::vector<std::uint8_t> views(static_cast<std::size_t>(16 * total), 0);
    std::vector<std::vector<std::uint8_t>> data(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (std::int64_t i = 0; i < total; ++i) {
      const auto& e = entries[static_cast<std::size_t>(i)];
      std::uint8_t* view = views.data() + 16 * i;
      const std::string s = e ? *e : in.ConsumeRandomLengthString(20);
      const auto length = static_cast<std::int32_t>(s.size());
      std::memcpy(view, &length, 4);
      if (s.size() <= 12) {
        std::memcpy(view + 4, s.data(), s.size());
        continue;
      }
      if (data.empty()) data.emplace_back();
      const auto buffer = static_cast<std::int32_t>(data.size() - 1);
      const auto at = static_cast<std::int32_t>(data.back().size());
      data.back().insert(data.back().end(), s.begin(), s.end());
      std::memcpy(view + 4, s.data(), 4);
      std::memcpy(view + 8, &buffer, 4);
      std::memcpy(view + 12, &at, 4);
    }
    if (raw_mode) {
      for (std::size_t k = 0; k < views.size(); ++k) {
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
          views[k] = in.ConsumeIntegral<std::uint8_t>();
      }
    }
    std::vector<std::int64_t> sizes;
    for (const auto& d : data) sizes.push_back(static_cast<std::int64_t>(d.size()));
    if (raw_mode && !sizes.empty() && in.ConsumeBool()) sizes[0] = -1;
    p.push_back(drop_bits ? nullptr : add_block(*owned, bits, true));
    p.push_back(add_block(*owned, views, false));
    for (const auto& d : data) p.push_back(add_block(*owned, d, true));
    p.push_back(add_block(*owned, raw(sizes), true));
  }
  if (raw_mode && layout != Layout::kView && in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    // A buffer count the layout does not have: the reader must not use it.
    if (!p.empty() && in.ConsumeBool())
      p.pop_back();
    else
      p.push_back(nullptr);
  }
  a.n_buffers = static_cast<std::int64_t>(p.size());
  a.buffers = p.empty() ? nullptr : p.data();
  a.release = release_array;
  a.private_data = owned.release();
  return a;
}

Entries make_entries(FuzzedDataProvider& in, std::size_t count) {
  Entries entries;
  for (std::size_t i = 0; i < count; ++i) {
    if (in.ConsumeIntegralInRange<int>(0, 4) == 0) {
      entries.push_back(std::nullopt);
    } else if (in.ConsumeIntegralInRange<int>(0, 9) == 0) {
      entries.push_back(in.ConsumeRandomLengthString(30));  // any bytes
    } else {
      static constexpr const char* kPieces[] = {"acme",         " ",
                                                "inc",          "\xC3\xA9",
                                                "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                                "gmbh",         "a long name part"};
      std::string s;
      const std::size_t pieces = in.ConsumeIntegralInRange<std::size_t>(0, 5);
      for (std::size_t k = 0; k < pieces; ++k) {
        s += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
      }
      entries.push_back(s);
    }
  }
  return entries;
}

// A plain reference UTF-8 check: decode each code point, then reject what
// Unicode rules out.
bool reference_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      n = 0;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07u;
    } else
      return false;
    if (n > 0 && i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

struct StreamData {
  ArrowSchema schema;
  std::vector<ArrowArray> arrays;
  std::size_t next = 0;
  int schema_error = 0;
  std::optional<std::size_t> fail_at;
};

std::vector<std::string> g_formats;  // kept alive for the schemas

void release_schema(ArrowSchema* schema) {
  if (schema->release == nullptr) fail("schema released twice");
  if (schema->n_children == 1) delete schema->children[0];
  delete[] schema->children;
  schema->release = nullptr;
  ++g_schemas;
}

ArrowSchema make_schema(const char* format, const char* child_format) {
  ArrowSchema s{};
  s.format = format;
  s.name = "name";
  if (child_format != nullptr) {
    auto* child = new ArrowSchema{};
    child->format = child_format;
    child->name = "name";
    child->release = [](ArrowSchema* c) { c->release = nullptr; };
    s.children = new ArrowSchema*[1]{child};
    s.n_children = 1;
  }
  s.release = release_schema;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  const bool raw_mode = in.ConsumeBool();
  const bool nulls_allowed = in.ConsumeBool();
  const auto layout = static_cast<Layout>(in.ConsumeIntegralInRange<int>(0, 3));
  const bool in_struct = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  const bool as_stream = in.ConsumeBool();
  const bool odd_format = raw_mode && in.ConsumeIntegralInRange<int>(0, 7) == 0;
  g_formats = {odd_format ? in.ConsumeRandomLengthString(6) : std::string(format_of(layout))};
  // A format is read up to its first NUL. A format of another readable
  // layout would describe buffers that are not there: a lie about sizes no
  // reader can catch.
  g_formats[0] = std::string(g_formats[0].c_str());
  for (const Layout other : {Layout::kString, Layout::kLargeString, Layout::kView, Layout::kNull}) {
    if (g_formats[0] == format_of(other)) g_formats[0] = format_of(layout);
  }

  const std::size_t chunks = as_stream ? in.ConsumeIntegralInRange<std::size_t>(0, 4) : 1;
  std::vector<ArrowArray> arrays;
  Entries expected;
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t pad = in.ConsumeIntegralInRange<std::size_t>(0, 9);
    Entries entries = make_entries(in, pad + in.ConsumeIntegralInRange<std::size_t>(0, 24));
    if (layout == Layout::kNull)
      for (auto& e : entries) e.reset();
    const auto offset = static_cast<std::int64_t>(std::min(pad, entries.size()));
    ArrowArray leaf = build_leaf(in, layout, entries, offset, raw_mode);
    expected.insert(expected.end(), entries.begin() + offset, entries.end());
    if (!in_struct) {
      arrays.push_back(leaf);
      continue;
    }
    // The leaf becomes the one field of a struct of the same rows; the
    // struct's own offset is 0 and it has no nulls of its own.
    auto owned = std::make_unique<Owned>();
    owned->child = std::make_unique<ArrowArray>(leaf);
    owned->child->release = release_child;  // the struct owns its buffers
    owned->child_pointer = owned->child.get();
    owned->pointers.push_back(nullptr);
    ArrowArray parent{};
    parent.length = leaf.length;
    parent.offset = 0;
    parent.null_count = 0;
    if (raw_mode && in.ConsumeBool())
      parent.length = in.ConsumeIntegralInRange<std::int64_t>(-2, 40);
    // The field's rows are read from its own offset on: shift the struct's
    // view so it covers exactly them.
    owned->child->length = leaf.offset + leaf.length;
    owned->child->offset = 0;
    parent.offset = leaf.offset;
    parent.n_buffers = 1;
    parent.buffers = owned->pointers.data();
    parent.n_children = 1;
    parent.children = &owned->child_pointer;
    parent.release = [](ArrowArray* a) {
      if (a->release == nullptr) fail("struct released twice");
      auto* o = static_cast<Owned*>(a->private_data);
      release_array(o->child.get());  // counts the leaf's release
      --g_arrays;
      delete o;
      a->release = nullptr;
      ++g_arrays;
    };
    // The leaf's buffers move into the struct's ownership through the child.
    owned->child->private_data = leaf.private_data;
    owned->child->release = release_array;
    parent.private_data = owned.release();
    arrays.push_back(parent);
  }
  const char* child_format = in_struct ? g_formats[0].c_str() : nullptr;
  ArrowSchema schema = make_schema(in_struct ? "+s" : g_formats[0].c_str(), child_format);

  g_schemas = g_arrays = g_streams = 0;
  lowlevel::OptionalNames out;
  std::optional<ArrowReadError::Kind> error;
  std::size_t handed = arrays.size();
  try {
    if (!as_stream) {
      ArrowArray only = arrays[0];
      handed = 1;
      lowlevel::read_name_array(&schema, &only, {nulls_allowed}, out);
      if (schema.release != nullptr || only.release != nullptr) fail("array not moved from");
    } else {
      auto* data = new StreamData{schema, arrays, 0, 0, std::nullopt};
      if (raw_mode && in.ConsumeIntegralInRange<int>(0, 7) == 0) data->schema_error = 22;
      if (raw_mode && in.ConsumeBool())
        data->fail_at = in.ConsumeIntegralInRange<std::size_t>(0, 4);
      ArrowArrayStream stream{};
      stream.private_data = data;
      stream.get_schema = [](ArrowArrayStream* s, ArrowSchema* o) {
        auto* d = static_cast<StreamData*>(s->private_data);
        if (d->schema_error != 0) return d->schema_error;
        *o = d->schema;
        d->schema.release = nullptr;
        return 0;
      };
      stream.get_next = [](ArrowArrayStream* s, ArrowArray* o) {
        auto* d = static_cast<StreamData*>(s->private_data);
        if (d->fail_at && d->next == *d->fail_at) return 5;
        if (d->next == d->arrays.size()) {
          o->release = nullptr;
          return 0;
        }
        *o = d->arrays[d->next];
        d->arrays[d->next++].release = nullptr;
        return 0;
      };
      stream.get_last_error = [](ArrowArrayStream*) -> const char* { return "fuzzed failure"; };
      stream.release = [](ArrowArrayStream* s) {
        if (s->release == nullptr) fail("stream released twice");
        auto* d = static_cast<StreamData*>(s->private_data);
        // What the reader never took stays the stream's to free.
        if (d->schema.release != nullptr) {
          d->schema.release(&d->schema);
          --g_schemas;
        }
        for (auto& a : d->arrays) {
          if (a.release != nullptr) {
            a.release(&a);
            --g_arrays;
          }
        }
        delete d;
        s->release = nullptr;
        ++g_streams;
      };
      lowlevel::read_name_stream(&stream, {nulls_allowed}, out);
      if (stream.release != nullptr) fail("stream not moved from");
      handed = 0;  // counted through the stream's own bookkeeping below
    }
  } catch (const ArrowReadError& e) {
    error = e.kind();
  }
  if (as_stream) {
    if (g_streams != 1) fail("stream not released exactly once");
  } else {
    if (g_schemas != 1) fail("schema not released exactly once");
    if (g_arrays != static_cast<int>(handed)) fail("array not released exactly once");
    if (arrays.size() > 1) fail("more than one array outside a stream");
  }

  if (raw_mode) return 0;
  // Well-formed input: the reader's answer is the reference's.
  std::optional<ArrowReadError::Kind> want;
  std::size_t readable = expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!expected[i] && !nulls_allowed) {
      want = ArrowReadError::Kind::kNull;
      readable = i;
      break;
    }
    if (expected[i] && !reference_utf8(*expected[i])) {
      want = ArrowReadError::Kind::kInvalidUtf8;
      readable = i;
      break;
    }
  }
  if (error != want) fail("reader and reference disagree on the outcome");
  if (!want) {
    if (out.size() != expected.size()) fail("entry count");
    for (std::size_t i = 0; i < readable; ++i) {
      if (out.has(i) != expected[i].has_value()) fail("null differs");
      if (out.has(i) && out[i] != *expected[i]) fail("text differs");
    }
  }
  return 0;
}
