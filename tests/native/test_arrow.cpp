// The Arrow name-column reader on hand-built C data: every layout, slices,
// struct columns, streams of chunks; each fault a producer can make; and
// every schema, array and stream released exactly once on every path.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/name_column.hpp"
#include "check.hpp"
#include "common/utf8.hpp"

namespace {

using lowlevel::ArrowReadError;
using lowlevel::NameColumnOptions;
using lowlevel::OptionalNames;
using Kind = ArrowReadError::Kind;
using Entries = std::vector<std::optional<std::string>>;

// Release counts of everything built below, checked after each read.
struct Releases {
  int schemas = 0;
  int arrays = 0;
  int streams = 0;
};
// Reset at the start of read_array and read_stream, so afterwards it holds the counts of the
// latest read alone; some stream tests look at it again once the call has returned.
Releases g_released;

// A schema with its children and dictionary, owning everything it points to.
struct SchemaData {
  // After fill_schema, `schema` points into these strings and into child_pointers, so the object
  // must stay at one address from then on. Holding it through unique_ptr keeps that address fixed
  // while ownership moves.
  std::string format;
  std::string name;
  std::vector<std::unique_ptr<SchemaData>> children;
  std::vector<ArrowSchema*> child_pointers;
  std::unique_ptr<SchemaData> dictionary;
  ArrowSchema schema{};
};

// `schema` is the struct the caller holds, not the member inside SchemaData, so it can still be
// written after the delete. The delete frees the strings, children and dictionary in one go.
void release_schema(ArrowSchema* schema) {
  delete static_cast<SchemaData*>(schema->private_data);
  schema->release = nullptr;
  ++g_released.schemas;
}

// Builds the schema in place inside its SchemaData; children stay owned by
// their parent's data (only the top one has a release that counts).
void fill_schema(SchemaData& data) {
  data.schema.format = data.format.c_str();
  data.schema.name = data.name.c_str();
  data.schema.n_children = static_cast<int64_t>(data.children.size());
  data.child_pointers.clear();
  for (auto& child : data.children) {
    // Children are filled depth first, and the pointer taken next stays valid because each child
    // has its own allocation.
    fill_schema(*child);
    data.child_pointers.push_back(&child->schema);
  }
  data.schema.children = data.child_pointers.empty() ? nullptr : data.child_pointers.data();
  if (data.dictionary) fill_schema(*data.dictionary);
  data.schema.dictionary = data.dictionary ? &data.dictionary->schema : nullptr;
  // This release only marks the struct as released: it frees nothing and counts nothing.
  // export_schema replaces it on the top-level copy, so a nested schema never adds to g_released.
  data.schema.release = [](ArrowSchema* s) { s->release = nullptr; };
}

std::unique_ptr<SchemaData> schema_of(const std::string& format,
                                      std::vector<std::unique_ptr<SchemaData>> children = {}) {
  auto data = std::make_unique<SchemaData>();
  data->format = format;
  // Every schema gets the same field name, which is why a two-field struct prints as 'struct<name:
  // string, name: int64>' in the refusal test.
  data->name = "name";
  data->children = std::move(children);
  return data;
}

// Moves a SchemaData into a top-level ArrowSchema the reader will release.
ArrowSchema export_schema(std::unique_ptr<SchemaData> data) {
  fill_schema(*data);
  // The copy is shallow: its pointers still lead into *data. Ownership therefore goes to
  // private_data through unique_ptr::release, and release_schema deletes it later.
  ArrowSchema out = data->schema;
  out.release = release_schema;
  out.private_data = data.release();
  return out;
}

// An array with its buffers, children and release counting.
struct ArrayData {
  // Kept in the order of the layout, with the validity bitmap first. Tests may replace, clear or
  // pop these after building, because pointers into them are only taken by fill_array at export.
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<const void*> pointers;
  std::vector<std::unique_ptr<ArrayData>> children;
  std::vector<ArrowArray*> child_pointers;
  ArrowArray array{};
};

void release_array(ArrowArray* array) {
  delete static_cast<ArrayData*>(array->private_data);
  array->release = nullptr;
  ++g_released.arrays;
}

void fill_array(ArrayData& data) {
  data.pointers.clear();
  // An empty buffer goes out as a null pointer but still counts in n_buffers. Clearing a buffer
  // thus gives "present but null", while popping it gives too few buffers; the broken layouts use
  // both.
  for (auto& b : data.buffers) data.pointers.push_back(b.empty() ? nullptr : b.data());
  data.array.n_buffers = static_cast<int64_t>(data.pointers.size());
  data.array.buffers = data.pointers.empty() ? nullptr : data.pointers.data();
  data.child_pointers.clear();
  for (auto& child : data.children) {
    fill_array(*child);
    data.child_pointers.push_back(&child->array);
  }
  data.array.n_children = static_cast<int64_t>(data.children.size());
  data.array.children = data.child_pointers.empty() ? nullptr : data.child_pointers.data();
  data.array.release = [](ArrowArray* a) { a->release = nullptr; };
}

ArrowArray export_array(std::unique_ptr<ArrayData> data) {
  // fill_array does not touch length, offset or null_count, so whatever a test wrote into them
  // reaches the reader unchanged.
  fill_array(*data);
  ArrowArray out = data->array;
  out.release = release_array;
  out.private_data = data.release();
  return out;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// One bit per entry, lowest bit first, set where there is a value. The eight entries of kSample,
// null at 1 and 5, give the single byte 0xDD; a ninth entry would start a second byte.
std::vector<std::uint8_t> bitmap(const Entries& entries) {
  std::vector<std::uint8_t> bits((entries.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return bits;
}

std::int64_t nulls_in(const Entries& entries) {
  std::int64_t n = 0;
  for (const auto& e : entries) n += e ? 0 : 1;
  return n;
}

// A string (int32 offsets) or large_string (int64) array of `entries`.
template <class Offset>
std::unique_ptr<ArrayData> offset_array(const Entries& entries) {
  auto data = std::make_unique<ArrayData>();
  std::vector<Offset> offsets{0};
  std::string bytes;
  for (const auto& e : entries) {
    if (e) bytes += *e;
    // A null repeats the previous offset, so n entries give n + 1 offsets: {"ab", "c"} gives 0, 2,
    // 3 and {"ab", null} gives 0, 2, 2.
    offsets.push_back(static_cast<Offset>(bytes.size()));
  }
  data->buffers = {bitmap(entries), bytes_of(offsets),
                   std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  data->array.length = static_cast<std::int64_t>(entries.size());
  data->array.null_count = nulls_in(entries);
  return data;
}

// A string_view array; values longer than 12 bytes go to data buffers of at
// most `per_buffer` bytes each.
std::unique_ptr<ArrayData> view_array(const Entries& entries, std::size_t per_buffer = 40) {
  auto data = std::make_unique<ArrayData>();
  // Each view takes 16 bytes: the length in bytes 0 to 3, then either up to 12 bytes of the value
  // itself, or a 4-byte prefix, the data buffer index at 8 and the offset at 12. Nulls and unused
  // inline bytes stay zero.
  std::vector<std::uint8_t> views(16 * entries.size(), 0);
  std::vector<std::vector<std::uint8_t>> variadic;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) continue;
    const std::string& s = *entries[i];
    std::uint8_t* view = views.data() + 16 * i;
    const auto length = static_cast<std::int32_t>(s.size());
    std::memcpy(view, &length, 4);
    if (s.size() <= 12) {
      std::memcpy(view + 4, s.data(), s.size());
      continue;
    }
    // A value is never split: if it does not fit behind what the last buffer holds, it starts a
    // new one. With the limit of 40, the 25-byte and 31-byte names of kSample would need 56 bytes
    // together, so they land in separate buffers.
    if (variadic.empty() || variadic.back().size() + s.size() > per_buffer) variadic.emplace_back();
    const auto buffer = static_cast<std::int32_t>(variadic.size() - 1);
    const auto offset = static_cast<std::int32_t>(variadic.back().size());
    variadic.back().insert(variadic.back().end(), s.begin(), s.end());
    // The prefix repeats the first four bytes of the value and must agree with the data buffer;
    // one of the broken layouts changes just this copy.
    std::memcpy(view + 4, s.data(), 4);
    std::memcpy(view + 8, &buffer, 4);
    std::memcpy(view + 12, &offset, 4);
  }
  std::vector<std::int64_t> sizes;
  data->buffers = {bitmap(entries), views};
  for (auto& v : variadic) {
    sizes.push_back(static_cast<std::int64_t>(v.size()));
    data->buffers.push_back(v);
  }
  // The last buffer lists the size of each data buffer as int64. If no value is longer than 12
  // bytes it is empty and exported as null, yet it still counts, giving three buffers: validity,
  // views and sizes.
  data->buffers.push_back(bytes_of(sizes));
  data->array.length = static_cast<std::int64_t>(entries.size());
  data->array.null_count = nulls_in(entries);
  return data;
}

Entries entries_of(const OptionalNames& names) {
  Entries out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // has() is what keeps a null apart from an empty string, and kSample contains both.
    out.push_back(names.has(i) ? std::optional<std::string>(std::string(names[i])) : std::nullopt);
  }
  return out;
}

// What one read produced. An empty `error` means that no ArrowReadError was thrown; the position,
// bytes and code only carry meaning when it is set. read_stream does not fill in `bytes`.
struct Outcome {
  Entries entries;
  std::optional<Kind> error;
  std::string message;
  std::size_t position = 0;
  std::string bytes;
  int code = 0;
};

// Exports both parts, reads them and turns an ArrowReadError into fields of the outcome, then
// checks the releases on the success and failure paths alike. Any other exception passes through
// and fails the whole case.
Outcome read_array(std::unique_ptr<SchemaData> schema, std::unique_ptr<ArrayData> array,
                   bool nulls_allowed = true) {
  g_released = {};
  ArrowSchema s = export_schema(std::move(schema));
  ArrowArray a = export_array(std::move(array));
  Outcome out;
  OptionalNames names;
  try {
    lowlevel::read_name_array(&s, &a, NameColumnOptions{nulls_allowed}, names);
  } catch (const ArrowReadError& e) {
    out.error = e.kind();
    out.message = e.what();
    out.position = e.position();
    out.bytes = e.bytes();
    out.code = e.code();
  }
  out.entries = entries_of(names);
  // Moved from, and released exactly once, whatever happened.
  CHECK(s.release == nullptr);
  CHECK(a.release == nullptr);
  CHECK_EQ(g_released.schemas, 1);
  CHECK_EQ(g_released.arrays, 1);
  return out;
}

// Mixes nulls, an empty string, multi-byte characters, and values on both sides of the 12-byte
// inline limit of string views. Tests rely on the first null being at index 1.
const Entries kSample = {"Acme Inc",
                         std::nullopt,
                         "",
                         "Société Générale S.A.",
                         "a name longer than twelve bytes",
                         std::nullopt,
                         "x",
                         "Deutsche Bahn Aktiengesellschaft"};

// The third argument is a count, not an end: slice(kSample, 3, 5) gives entries 3 to 7. The range
// must lie within the list.
Entries slice(const Entries& e, std::size_t from, std::size_t count) {
  return Entries(e.begin() + static_cast<std::ptrdiff_t>(from),
                 e.begin() + static_cast<std::ptrdiff_t>(from + count));
}

}  // namespace

TEST_CASE(arrow_reads_each_string_layout_whole_and_sliced) {
  // The lambdas capture nothing, so they convert to plain function pointers. view_array needs one
  // because its second parameter, though defaulted, is part of its type.
  const std::pair<const char*, std::unique_ptr<ArrayData> (*)(const Entries&)> layouts[] = {
      {"u", [](const Entries& e) { return offset_array<std::int32_t>(e); }},
      {"U", [](const Entries& e) { return offset_array<std::int64_t>(e); }},
      {"vu", [](const Entries& e) { return view_array(e); }},
  };
  for (const auto& [format, make] : layouts) {
    CASE_LABEL("format '", format, "'");
    CHECK(read_array(schema_of(format), make(kSample)).entries == kSample);
    for (std::size_t from = 0; from < kSample.size(); ++from) {
      CASE_LABEL("from=", from);
      // Tries every window that starts inside the sample, empty ones included: 9 for from=0 down
      // to 2 for from=7, so 44 for each layout.
      for (std::size_t count = 0; from + count <= kSample.size(); ++count) {
        CASE_LABEL("count=", count);
        auto array = make(kSample);
        array->array.offset = static_cast<std::int64_t>(from);
        array->array.length = static_cast<std::int64_t>(count);
        // In Arrow, -1 says the null count has not been computed. The count of 2 set for the whole
        // sample would be wrong for many windows, so the reader has to go by the bitmap.
        array->array.null_count = -1;
        const Outcome got = read_array(schema_of(format), std::move(array));
        CHECK(!got.error);
        CHECK(got.entries == slice(kSample, from, count));
      }
    }
  }
}

TEST_CASE(arrow_reads_the_null_type_and_a_one_field_struct) {
  auto nulls = std::make_unique<ArrayData>();
  // The null type has no buffers at all, so the length is the only thing that says how many rows
  // there are.
  nulls->array.length = 3;
  nulls->array.null_count = 3;
  CHECK(read_array(schema_of("n"), std::move(nulls)).entries == Entries(3));

  // struct<name: string> sliced by 2 of 6, with its own null at row 3, over a
  // field that is itself offset by one.
  Entries field = {"skipped", "a", "b", "c", "d", std::nullopt, "e"};
  std::vector<std::unique_ptr<SchemaData>> fields;
  fields.push_back(schema_of("u"));
  auto table = std::make_unique<ArrayData>();
  auto child = offset_array<std::int32_t>(field);
  child->array.offset = 1;
  child->array.length = 6;
  table->children.push_back(std::move(child));
  // The field's rows after its own offset of one. Row 3 is null because of the struct's bitmap
  // although the field holds "d" there; row 4 is null in the field itself. The window of four from
  // row 2 must give "c", null, null, "e".
  Entries rows = {"a", "b", "c", std::nullopt, std::nullopt, "e"};
  table->buffers = {bitmap(Entries{"a", "b", "c", std::nullopt, "d", "e"})};
  table->array.length = 4;
  table->array.offset = 2;
  // Counts only the struct's own nulls within the window, so the null in the field is not
  // included.
  table->array.null_count = 1;
  const Outcome got = read_array(schema_of("+s", std::move(fields)), std::move(table));
  CHECK(!got.error);
  CHECK(got.entries == slice(rows, 2, 4));
}

TEST_CASE(arrow_names_the_types_it_refuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"l", "int64"},
      {"z", "binary"},
      {"vz", "binary_view"},
      {"tsu:UTC", "timestamp[us, tz=UTC]"},
      {"d:5,2", "decimal128(5,2)"},
      {"w:16", "fixed_size_binary[16]"},
      {"tdD", "date32[day]"},
      {"?!", "format '?!'"},
  };
  for (const auto& [format, name] : cases) {
    CASE_LABEL("format '", format, "'");
    // The array is a well-formed string array whatever the format says, so it is the schema alone
    // that gets the type refused.
    const Outcome got = read_array(schema_of(format), offset_array<std::int32_t>({"a"}));
    CHECK(got.error == Kind::kUnsupportedType);
    CHECK(got.message.find(std::string("got Arrow type '") + name + "'") != std::string::npos);
  }
  std::vector<std::unique_ptr<SchemaData>> items;
  items.push_back(schema_of("u"));
  // Renamed from the "name" that schema_of gives, so that the expected text can show the child's
  // own name.
  items.back()->name = "item";
  const Outcome list =
      read_array(schema_of("+l", std::move(items)), offset_array<std::int32_t>({}));
  CHECK(list.message.find("'list<item: string>'") != std::string::npos);

  // For a dictionary column the format describes the indices and the attached schema describes the
  // values. It is refused even though those values are strings.
  auto dictionary = schema_of("i");
  dictionary->dictionary = schema_of("u");
  const Outcome dict = read_array(std::move(dictionary), offset_array<std::int32_t>({}));
  CHECK(dict.error == Kind::kUnsupportedType);
  CHECK(dict.message.find("'dictionary<values=string, indices=int32>'") != std::string::npos);

  // A struct with one string field is read, but a second field leads to refusal even when the
  // first one is a string.
  std::vector<std::unique_ptr<SchemaData>> two;
  two.push_back(schema_of("u"));
  two.push_back(schema_of("l"));
  const Outcome wide = read_array(schema_of("+s", std::move(two)), offset_array<std::int32_t>({}));
  CHECK(wide.message.find("'struct<name: string, name: int64>'; pass a single column") !=
        std::string::npos);
}

TEST_CASE(arrow_refuses_a_null_where_none_is_allowed_and_bad_utf8) {
  const Outcome null = read_array(schema_of("u"), offset_array<std::int32_t>(kSample), false);
  CHECK(null.error == Kind::kNull);
  CHECK_EQ(null.position, std::size_t{1});

  // The position counts nulls too, so the bad value is at 2, and the error carries the whole value
  // rather than just the offending byte. The literal is split because "\xFFb" would be taken as
  // one longer hex escape.
  const Entries bad = {"ok", std::nullopt,
                       "a\xFF"
                       "b",
                       "never read"};
  const std::pair<const char*, std::unique_ptr<ArrayData> (*)(const Entries&)> layouts[] = {
      {"u", [](const Entries& e) { return offset_array<std::int32_t>(e); }},
      {"U", [](const Entries& e) { return offset_array<std::int64_t>(e); }},
      {"vu", [](const Entries& e) { return view_array(e); }},
  };
  for (const auto& [format, make] : layouts) {
    CASE_LABEL("format '", format, "'");
    const Outcome got = read_array(schema_of(format), make(bad));
    CHECK(got.error == Kind::kInvalidUtf8);
    CHECK_EQ(got.position, std::size_t{2});
    CHECK_EQ(got.bytes, std::string("a\xFF"
                                    "b"));
  }

  // Values that are valid UTF-8 only together: one character cut in two.
  for (auto make : {+[] { return offset_array<std::int32_t>({"\xC3\xA9", "ok"}); },
                    +[] { return offset_array<std::int64_t>({"\xC3\xA9", "ok"}); }}) {
    auto cut = make();
    // The data is C3 A9 'o' 'k', which is valid as a whole. These offsets cut it into C3, A9 and
    // "ok", so a check over the joined bytes would pass while the first value alone is invalid.
    const std::vector<std::int32_t> narrow{0, 1, 2, 4};
    const std::vector<std::int64_t> wide{0, 1, 2, 4};
    // Two entries have three offsets, which is 12 bytes as int32 and 24 as int64; that size tells
    // the two layouts apart. The replacement has four offsets, hence 16 or 32 bytes.
    cut->buffers[1] = cut->buffers[1].size() == 12 ? bytes_of(narrow) : bytes_of(wide);
    // There are now three values, and the bitmap built for two entries has no bit set for the
    // third.
    cut->buffers[0] = bitmap({"", "", ""});
    cut->array.length = 3;
    cut->array.null_count = 0;
    // Worked out in its own statement because the next one moves `cut` away, and function
    // arguments have no fixed order of evaluation.
    const char* format = cut->buffers[1].size() == 16 ? "u" : "U";
    const Outcome split = read_array(schema_of(format), std::move(cut));
    CHECK(split.error == Kind::kInvalidUtf8);
    CHECK_EQ(split.position, std::size_t{0});
    CHECK_EQ(split.bytes, std::string("\xC3"));
  }

  // Bytes under a null are never looked at.
  auto hidden = offset_array<std::int32_t>({"ok", "\xFF\xFF"});
  // The array is first built with both entries present, so that the invalid bytes really are in
  // the data buffer. Only then is the second one marked null, with the null count changed to
  // match.
  hidden->buffers[0] = bitmap({"ok", std::nullopt});
  hidden->array.null_count = 1;
  CHECK(read_array(schema_of("u"), std::move(hidden)).entries == (Entries{"ok", std::nullopt}));
}

TEST_CASE(arrow_refuses_each_broken_layout) {
  using Make = std::unique_ptr<ArrayData> (*)();
  const std::pair<const char*, Make> cases[] = {
      {"u",
       [] {
         auto a = offset_array<std::int32_t>({"ab", "c"});
         // The last offset steps back from 3 to 2, which would give the second value a negative
         // length.
         const std::vector<std::int32_t> offsets{0, 3, 2};
         a->buffers[1] = bytes_of(offsets);
         return a;
       }},
      {"U",
       [] {
         auto a = offset_array<std::int64_t>({"ab"});
         // Starts before the beginning of the data, with an end that is within it.
         const std::vector<std::int64_t> offsets{-1, 1};
         a->buffers[1] = bytes_of(offsets);
         return a;
       }},
      {"u",
       [] {
         auto a = offset_array<std::int32_t>({"ab", std::nullopt});
         a->buffers[0].clear();  // nulls counted, no bitmap
         return a;
       }},
      {"u",
       [] {
         auto a = offset_array<std::int32_t>({"ab"});
         a->buffers.pop_back();  // two buffers
         return a;
       }},
      {"u",
       [] {
         auto a = offset_array<std::int32_t>({"ab"});
         a->buffers[2].clear();  // bytes promised, no data
         return a;
       }},
      {"u",
       [] {
         auto a = offset_array<std::int32_t>({"ab"});
         a->array.length = -1;
         return a;
       }},
      {"u",
       [] {
         auto a = offset_array<std::int32_t>({"ab"});
         // Adding the length of 1 to this offset overflows int64, so a bounds check that simply
         // sums the two could be fooled.
         a->array.offset = INT64_MAX;
         return a;
       }},
      {"u",
       [] {
         auto a = offset_array<std::int32_t>({"ab"});
         // More nulls than the single row the array has.
         a->array.null_count = 5;
         return a;
       }},
      {"vu",
       [] {
         auto a = view_array({"a long string of names"});
         // The string is in data buffer 0, the only one, so index 1 is out of range.
         const std::int32_t buffer = 1;
         std::memcpy(a->buffers[1].data() + 8, &buffer, 4);
         return a;
       }},
      {"vu",
       [] {
         auto a = view_array({"a long string of names"});
         // The data buffer holds 22 bytes, so offset 30 starts past its end.
         const std::int32_t offset = 30;
         std::memcpy(a->buffers[1].data() + 12, &offset, 4);
         return a;
       }},
      {"vu",
       [] {
         auto a = view_array({"a long string of names"});
         a->buffers[1][4] = 'X';  // prefix differs
         return a;
       }},
      {"vu",
       [] {
         auto a = view_array({"short"});
         const std::int32_t length = -3;
         std::memcpy(a->buffers[1].data(), &length, 4);
         return a;
       }},
      {"vu",
       [] {
         auto a = view_array({"a long string of names"});
         // Leaves the data and its view intact and makes only the declared size of the data buffer
         // negative.
         const std::vector<std::int64_t> sizes{-1};
         a->buffers.back() = bytes_of(sizes);
         return a;
       }},
      {"vu",
       [] {
         auto a = view_array({"x"});
         a->buffers.pop_back();
         a->buffers.pop_back();  // validity only
         return a;
       }},
  };
  int index = 0;
  for (const auto& [format, make] : cases) {
    CASE_LABEL("format '", format, "'");
    const Outcome got = read_array(schema_of(format), make());
    if (got.error != Kind::kInvalidData) {
      // Many cases share a format, so the label alone would not tell which one failed; the index
      // gives its place in the list.
      std::cout << "  broken layout case " << index << " gave: " << got.message << "\n";
    }
    CHECK(got.error == Kind::kInvalidData);
    ++index;
  }
  // A struct whose rows run past its field.
  std::vector<std::unique_ptr<SchemaData>> fields;
  fields.push_back(schema_of("u"));
  auto table = std::make_unique<ArrayData>();
  table->children.push_back(offset_array<std::int32_t>({"a"}));
  table->buffers = {{}};
  // The field has one row, so the second row of the struct has nothing behind it.
  table->array.length = 2;
  CHECK(read_array(schema_of("+s", std::move(fields)), std::move(table)).error ==
        Kind::kInvalidData);
}

namespace {

// A stream over prepared arrays, failing where told to.
struct StreamData {
  std::unique_ptr<SchemaData> schema;
  std::vector<std::unique_ptr<ArrayData>> arrays;
  // Index of the chunk to hand out next, which is also what fail_at is compared with: fail_at = 1
  // delivers one chunk and then fails.
  std::size_t next = 0;
  int schema_error = 0;
  std::optional<std::size_t> fail_at;
  std::string last_error = "the source went away";
};

int stream_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto& data = *static_cast<StreamData*>(stream->private_data);
  // On failure the output is left untouched and the schema stays with the stream's data, so no
  // schema release is to be expected.
  if (data.schema_error != 0) return data.schema_error;
  *out = export_schema(std::move(data.schema));
  return 0;
}

int stream_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto& data = *static_cast<StreamData*>(stream->private_data);
  if (data.fail_at && data.next == *data.fail_at) return EIO;
  if (data.next == data.arrays.size()) {
    // The C stream interface signals the end by success together with an array whose release is
    // null, so this is not an error.
    out->release = nullptr;
    return 0;
  }
  *out = export_array(std::move(data.arrays[data.next++]));
  return 0;
}

// Takes ownership of `data`, which the stream's release callback deletes. The checks after the
// read also cover streams that fail partway.
Outcome read_stream(StreamData* data, bool nulls_allowed = true) {
  g_released = {};
  ArrowArrayStream stream{};
  stream.get_schema = stream_schema;
  stream.get_next = stream_next;
  stream.get_last_error = [](ArrowArrayStream* s) {
    return static_cast<StreamData*>(s->private_data)->last_error.c_str();
  };
  stream.release = [](ArrowArrayStream* s) {
    delete static_cast<StreamData*>(s->private_data);
    s->release = nullptr;
    ++g_released.streams;
  };
  stream.private_data = data;
  // Both expectations must be taken before the read, because by the time it returns the stream has
  // been released and `data` is gone.
  const std::size_t handed = data->fail_at ? *data->fail_at : data->arrays.size();
  const bool schema_given = data->schema_error == 0;
  Outcome out;
  OptionalNames names;
  try {
    lowlevel::read_name_stream(&stream, NameColumnOptions{nulls_allowed}, names);
  } catch (const ArrowReadError& e) {
    out.error = e.kind();
    out.message = e.what();
    out.position = e.position();
    out.code = e.code();
  }
  out.entries = entries_of(names);
  CHECK(stream.release == nullptr);
  CHECK_EQ(g_released.streams, 1);
  CHECK_EQ(g_released.schemas, schema_given ? 1 : 0);
  // Every array the stream handed out, and no other, was released; a read
  // that stopped early leaves the rest with the stream, which frees them.
  if (!out.error) CHECK_EQ(g_released.arrays, static_cast<int>(handed));
  CHECK(g_released.arrays <= static_cast<int>(handed));
  return out;
}

StreamData* chunks(const char* format, const std::vector<Entries>& parts) {
  auto* data = new StreamData;
  data->schema = schema_of(format);
  for (const auto& part : parts) {
    // Any format other than "vu" gets int32 offset arrays, including "l", where the schema is
    // refused before the arrays matter.
    data->arrays.push_back(std::string(format) == "vu" ? view_array(part)
                                                       : offset_array<std::int32_t>(part));
  }
  return data;
}

}  // namespace

TEST_CASE(arrow_streams_join_their_chunks_and_release_everything) {
  // The empty chunk in the middle must neither end the stream nor add a row: 3 + 0 + 5 entries
  // give back the eight of kSample.
  const std::vector<Entries> parts = {slice(kSample, 0, 3), {}, slice(kSample, 3, 5)};
  CHECK(read_stream(chunks("u", parts)).entries == kSample);
  CHECK(read_stream(chunks("vu", parts)).entries == kSample);
  CHECK(read_stream(chunks("u", {})).entries.empty());

  const Outcome wrong = read_stream(chunks("l", parts));
  CHECK(wrong.error == Kind::kUnsupportedType);
  // The type is refused from the schema alone, before any chunk is asked for.
  CHECK_EQ(g_released.arrays, 0);

  const Outcome null = read_stream(chunks("u", parts), false);
  CHECK(null.error == Kind::kNull);
  CHECK_EQ(null.position, std::size_t{1});

  const Outcome bad = read_stream(chunks("u", {{"fine"}, {"also fine", "\xC0\x80"}}));
  CHECK(bad.error == Kind::kInvalidUtf8);
  // Positions run on across chunks: one row in the first chunk plus index 1 in the second gives 2.
  CHECK_EQ(bad.position, std::size_t{2});
  CHECK_EQ(g_released.arrays, 2);

  StreamData* failing = chunks("u", parts);
  failing->fail_at = 1;
  const Outcome failed = read_stream(failing);
  CHECK(failed.error == Kind::kStreamFailed);
  CHECK_EQ(failed.code, EIO);
  CHECK(failed.message.find("the source went away") != std::string::npos);
  // The chunk delivered before the failure still has to be released, while the two not yet handed
  // out are freed with the stream.
  CHECK_EQ(g_released.arrays, 1);

  StreamData* no_schema = chunks("u", parts);
  // read_stream then expects no schema release at all, but still exactly one release of the
  // stream.
  no_schema->schema_error = EINVAL;
  CHECK(read_stream(no_schema).error == Kind::kStreamFailed);
}

TEST_CASE(arrow_valid_utf8_matches_the_standard) {
  // Several cases sit on either side of a limit: ED 9F BF is U+D7FF, the last before the
  // surrogates, and ED A0 80 is U+D800; F4 8F BF BF is U+10FFFF, and F4 90 80 80 is one past it.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xED\x9F\xBF", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},              // lone continuation
      {"abc\xC3", false},           // cut short
      {"abcdefgh\xE2\x82", false},  // cut short after a fast stretch
      {"\xC3\x28", false},          // bad continuation
      {"\xE2\x28\xA1", false},
      {"\xF0\x9F\x98\x28", false},
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases)
    CHECK_EQ(lowlevel::valid_utf8(text.data(), text.size()), valid);
}
