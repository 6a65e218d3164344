// libFuzzer target: the match index loader, on saved index files that are
// valid, slightly broken or foreign.
//
// A random file almost never passes the magic, size and checksum checks, so
// most inputs start from a real index instead: one of a few fixed indexes
// built once per process, or (a quarter of the inputs) one built from the
// input's own master list. The target breaks the saved bytes by a few
// mutations aimed at their sections (a byte flipped, a count or offset
// replaced or moved by one, two ids swapped, the file cut short), rewrites
// the size and checksum fields so that the deeper checks are reached (unless
// the input asks not to), and loads them with the product's loader: from
// memory (MatchIndex::load_bytes), or for a sixteenth of the inputs through
// a saved file and MatchIndex::load, which share every check after the
// mapping. A load either succeeds or throws IndexFileError; when it succeeds
// a few queries are matched, and bytes that were not mutated must match
// exactly as the index they were saved from. The sanitizers catch any read
// outside the image.
//
// Building an index costs far more than loading one (the key directory alone
// is 512 KiB), so the fixed indexes keep most executions to a copy, a
// mutation and a load.
//
// Input, read from the front (fuzz/make_seeds.py writes the seeds):
//   byte   mode: 3 modulo 4 a raw file, 2 modulo 4 a built index, 0 or 1
//          modulo 4 a fixed one; bits 2 to 5 all set: through a file
// raw:
//   byte   bit 0: rewrite the size and checksum fields
//   rest   the file
// built:
//   byte   ngram_size 1..5     byte  bands 1..16    byte  rows 1..4
//   u64    seed                byte  max_name_length: 0 for 256, else modulo 41
//   byte   bit 0 attach clusters, bit 1 keep the stale checksum, bit 2 one alias
//   byte   master entries (up to 24), then per entry one byte (0 modulo 10:
//          absent) and a name operation (fuzz/fuzz_input.hpp)
//   then the tail below
// fixed:
//   byte   which fixed index       byte  bit 1 keep the stale checksum
//   then the tail below
// tail:
//   byte   threshold (over 255)    byte  k: 0 for none, else 1..4
//   byte   mutations (up to 4), each: byte section (23: header and table),
//          u16 offset in it, byte operation, byte value
//   byte   extra queries (up to 6), one name operation each
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/indices.hpp"
#include "fuzz_input.hpp"
#include "match/index_image.hpp"
#include "match/match_index.hpp"
#include "parallel/worker_pool.hpp"

namespace {

using lowlevel::fuzzing::InputBytes;

// The fixed layout of a version-1 file (src/match/FORMAT.md).
constexpr std::size_t kSizeField = 16;
constexpr std::size_t kTableStart = 104;
constexpr std::size_t kSections = lowlevel::kSectionCount;
constexpr std::size_t kFirstSection = kTableStart + 16 * kSections;
constexpr std::size_t kChecksumBytes = 8;

std::string g_dir;

// Every call of an execution runs inline on the fuzzer's thread: handing a
// few names to the default pool's workers and waiting for them cost a tenth
// of an execution. (That thread counts change no result is the pipeline
// target's to check.)
constexpr std::optional<std::uint64_t> kOneThread = 1;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_match_index: %s\n", what);
  std::abort();
}

std::uint64_t get_u64(const std::vector<std::uint8_t>& file, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, file.data() + at, sizeof v);
  return v;
}

template <class T>
void put(std::vector<std::uint8_t>& file, std::size_t at, T value) {
  if (at + sizeof(T) <= file.size()) std::memcpy(file.data() + at, &value, sizeof(T));
}

// Makes the size and checksum fields agree with the bytes, as a writer that
// meant the broken content would have.
void seal(std::vector<std::uint8_t>& file) {
  if (file.size() < kFirstSection + kChecksumBytes) return;
  put<std::uint64_t>(file, kSizeField, file.size());
  const std::size_t body = file.size() - kChecksumBytes;
  put<std::uint64_t>(file, body,
                     lowlevel::image_checksum(std::as_bytes(std::span(file.data(), body))));
}

void mutate(std::vector<std::uint8_t>& file, InputBytes& in) {
  const std::size_t section = in.below(kSections + 1);
  const std::size_t offset = in.u16();
  const std::size_t op = in.below(6);
  const std::uint8_t value = in.byte();
  std::size_t begin = 0;
  std::size_t length = kFirstSection;
  if (section < kSections && file.size() >= kFirstSection) {
    begin = get_u64(file, kTableStart + 16 * section);
    length = get_u64(file, kTableStart + 16 * section + 8);
  }
  if (begin > file.size() || length > file.size() - begin) return;
  if (op == 4) {  // cut the file short inside or at the start of the section
    file.resize(begin + (length == 0 ? 0 : offset % (length + 1)));
    return;
  }
  if (length == 0) return;
  const std::size_t at = begin + offset % length;
  const auto aligned = [&](std::size_t width) { return at - (at - begin) % width; };
  switch (op) {
    case 0: file[at] ^= value == 0 ? 1 : value; break;
    case 1: put<std::uint32_t>(file, aligned(4), value == 255 ? 0xFFFFFFFFu : value); break;
    case 2: put<std::uint64_t>(file, aligned(8), value == 255 ? ~std::uint64_t{0} : value); break;
    case 3: {  // a count or offset moved by a little
      const std::size_t a = aligned(8);
      if (a + 8 <= file.size()) {
        put<std::uint64_t>(file, a, get_u64(file, a) + static_cast<std::int8_t>(value));
      }
      break;
    }
    default: {  // two neighbouring u32 swapped: ids or positions out of order
      const std::size_t a = aligned(4);
      if (a + 8 <= file.size()) {
        std::uint32_t x = 0, y = 0;
        std::memcpy(&x, file.data() + a, 4);
        std::memcpy(&y, file.data() + a + 4, 4);
        put(file, a, y);
        put(file, a + 4, x);
      }
      break;
    }
  }
}

std::vector<std::uint8_t> read_file(const std::string& path, std::size_t size) {
  // One read of the known size: a byte-wise stream read, instrumented, would
  // cost more than the load it feeds.
  std::vector<std::uint8_t> bytes(size);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr || std::fread(bytes.data(), 1, size, f) != size) fail("cannot read the index");
  std::fclose(f);
  return bytes;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f.flush()) fail("cannot write the index file");
}

std::unique_ptr<lowlevel::MatchIndex> try_load(const std::vector<std::uint8_t>& file,
                                               bool through_file) {
  try {
    if (!through_file) return lowlevel::MatchIndex::load_bytes(std::as_bytes(std::span(file)));
    const std::string path = g_dir + "/loaded.idx";
    write_file(path, file);
    return lowlevel::MatchIndex::load(path);
  } catch (const lowlevel::IndexFileError& e) {
    // FUZZ_VERBOSE=1 shows which check refused a file, when reading a seed.
    if (std::getenv("FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "refused: %s\n", e.what());
    return nullptr;
  }
}

void check_rows(const lowlevel::MatchIndex& index, const std::vector<lowlevel::MatchRow>& rows,
                std::size_t queries) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const lowlevel::MatchRow& r = rows[i];
    if (r.query >= queries || r.master >= index.size()) fail("row out of range");
    if (i > 0 && rows[i - 1].query > r.query) fail("rows not ordered by query");
    if (index.has_clusters()) {
      (void)index.cluster_id(r.master);
      (void)index.canonical(r.master);
    }
  }
}

bool same_rows(const std::vector<lowlevel::MatchRow>& x, const std::vector<lowlevel::MatchRow>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].query != y[i].query || x[i].master != y[i].master ||
        std::bit_cast<std::uint32_t>(x[i].score) != std::bit_cast<std::uint32_t>(y[i].score) ||
        x[i].identical != y[i].identical) {
      return false;
    }
  }
  return true;
}

lowlevel::OptionalNames fixed_queries() {
  lowlevel::OptionalNames q;
  for (const char* name : {"abc", "acme ltd", "a", "", "bob and co"}) q.push_back(name);
  q.push_absent();
  return q;
}

void fuzz_raw(InputBytes& in, bool through_file) {
  const bool reseal = (in.byte() & 1) != 0;
  const std::string_view rest = in.rest();
  std::vector<std::uint8_t> file(rest.begin(), rest.end());
  if (reseal) seal(file);
  const auto index = try_load(file, through_file);
  if (!index) return;
  const lowlevel::OptionalNames queries = fixed_queries();
  check_rows(*index, index->match(queries, 0.5f, std::nullopt, kOneThread), queries.size());
}

// The bytes of `built` (saved to a file and read back when `through_file`),
// mutated by the input and loaded; the loaded index then matches the master
// names and a few of the input's.
void mutate_and_load(InputBytes& in, const lowlevel::MatchIndex& built,
                     const lowlevel::OptionalNames& master, std::vector<std::string>& made,
                     bool keep_stale_checksum, bool through_file) {
  const std::size_t n = built.settings().ngram_size;
  const float threshold = static_cast<float>(in.byte()) / 255.0f;
  const std::uint8_t k_byte = in.byte();
  const std::optional<std::uint64_t> k =
      k_byte == 0 ? std::nullopt : std::optional<std::uint64_t>(1 + k_byte % 4);

  std::vector<std::uint8_t> file;
  if (through_file) {
    const std::string saved = g_dir + "/saved.idx";
    built.save(saved);
    file = read_file(saved, built.file_bytes());
  } else {
    const auto bytes = built.image_bytes();
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    file.assign(first, first + bytes.size());
  }

  const std::size_t mutations = in.below(5);
  for (std::size_t m = 0; m < mutations; ++m) mutate(file, in);
  if (mutations > 0 && !keep_stale_checksum) seal(file);

  lowlevel::OptionalNames queries;
  for (std::size_t i = 0; i < master.size(); ++i) {
    if (master.has(i)) {
      queries.push_back(master[i]);
    } else {
      queries.push_absent();
    }
  }
  const std::size_t extra = in.below(7);
  for (std::size_t q = 0; q < extra; ++q) {
    made.push_back(lowlevel::fuzzing::shaped_name(in, made, n));
    queries.push_back(made.back());
  }

  const auto loaded = try_load(file, through_file);
  if (!loaded) {
    if (mutations == 0) fail("a saved index does not load");
    return;
  }
  const std::vector<lowlevel::MatchRow> rows = loaded->match(queries, threshold, k, kOneThread);
  check_rows(*loaded, rows, queries.size());
  if (mutations == 0) {
    if (!same_rows(rows, built.match(queries, threshold, k, kOneThread))) {
      fail("the loaded index matches differently from the one it was saved from");
    }
  }
}

void fuzz_built(InputBytes& in, bool through_file) {
  lowlevel::MatchSettings settings;
  settings.ngram_size = 1 + in.below(5);
  settings.lsh_bands = 1 + in.below(16);
  settings.lsh_rows = 1 + in.below(4);
  settings.seed = in.u64();
  const std::uint8_t length = in.byte();
  settings.max_name_length = length == 0 ? 256 : length % 41;
  const std::uint8_t flags = in.byte();
  const std::size_t n = settings.ngram_size;

  std::vector<std::string> made;
  lowlevel::AliasMapping aliases;
  if ((flags & 4) != 0) {
    std::string key = lowlevel::fuzzing::shaped_name(in, made, n);
    made.push_back(key);
    aliases.push_back({key, {lowlevel::fuzzing::shaped_name(in, made, n)}});
  }
  lowlevel::OptionalNames master;
  lowlevel::MatchClusters clusters;
  const std::size_t count = in.below(25);
  for (std::size_t k = 0; k < count; ++k) {
    if (in.below(10) == 0) {
      master.push_absent();
      clusters.cluster_ids.push_back(lowlevel::kNoIndex);
      clusters.canonical.push_absent();
      continue;
    }
    made.push_back(lowlevel::fuzzing::shaped_name(in, made, n));
    master.push_back(made.back());
    clusters.cluster_ids.push_back(static_cast<std::uint32_t>(k % 3));
    if (k % 2 == 0) {
      clusters.canonical.push_back(made.back());
    } else {
      clusters.canonical.push_absent();
    }
  }
  const auto built = lowlevel::MatchIndex::build(master, settings, aliases, kOneThread,
                                                 (flags & 1) != 0 ? &clusters : nullptr);
  mutate_and_load(in, *built, master, made, (flags & 2) != 0, through_file);
}

// Indexes of different shapes (n-gram sizes 1 to 5, with and without
// clusters and aliases, a short max_name_length) over one master list of
// families, repeats, absent and empty entries; built on first use.
struct FixedIndex {
  lowlevel::OptionalNames master;
  std::unique_ptr<lowlevel::MatchIndex> index;
};

const std::vector<FixedIndex>& fixed_indexes() {
  static const std::vector<FixedIndex> all = [] {
    static constexpr const char* kMaster[] = {
        "acme ltd", "acme",         "acme group", "akme ltd",
        "",         "bob and co",   "bob & co",   "b",
        "abab",     "abababababab", "cde",        "globex gmbh",
        "globex",   "ococ",         "acme ltd",   "e"};
    struct Shape {
      std::uint64_t n, bands, rows, max_length;
      bool clusters, alias;
    };
    static constexpr Shape kShapes[] = {{3, 8, 2, 256, true, true},
                                        {1, 16, 1, 256, false, false},
                                        {5, 4, 4, 256, true, false},
                                        {2, 6, 3, 6, false, true}};
    std::vector<FixedIndex> out;
    for (const Shape& shape : kShapes) {
      FixedIndex fixed;
      lowlevel::MatchClusters clusters;
      for (std::size_t i = 0; i < std::size(kMaster); ++i) {
        if (i % 7 == 6) {
          fixed.master.push_absent();
          clusters.cluster_ids.push_back(lowlevel::kNoIndex);
          clusters.canonical.push_absent();
        }
        fixed.master.push_back(kMaster[i]);
        clusters.cluster_ids.push_back(static_cast<std::uint32_t>(i % 4));
        clusters.canonical.push_back(kMaster[i - i % 4]);
      }
      lowlevel::MatchSettings settings;
      settings.ngram_size = shape.n;
      settings.lsh_bands = shape.bands;
      settings.lsh_rows = shape.rows;
      settings.seed = 0x5eed + shape.n;
      settings.max_name_length = shape.max_length;
      lowlevel::AliasMapping aliases;
      if (shape.alias) aliases.push_back({"acme", {"akme", "acme group"}});
      fixed.index = lowlevel::MatchIndex::build(fixed.master, settings, aliases, std::nullopt,
                                                shape.clusters ? &clusters : nullptr);
      out.push_back(std::move(fixed));
    }
    return out;
  }();
  return all;
}

void fuzz_fixed(InputBytes& in, bool through_file) {
  const FixedIndex& fixed = fixed_indexes()[in.below(fixed_indexes().size())];
  const bool keep_stale_checksum = (in.byte() & 2) != 0;
  std::vector<std::string> made;
  mutate_and_load(in, *fixed.index, fixed.master, made, keep_stale_checksum, through_file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Files go to a private directory, on tmpfs where there is one: saving
  // flushes the file, which costs nothing there.
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/fuzz_match_index.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary directory");
  g_dir = pattern;
  std::atexit([] {
    for (const char* f : {"/saved.idx", "/loaded.idx"}) unlink((g_dir + f).c_str());
    rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Loads check their checksum on the current pool.
  const lowlevel::StagePool pool(kOneThread, "loading");
  InputBytes in(data, size);
  const std::uint8_t mode = in.byte();
  const bool through_file = (mode & 0x3C) == 0x3C;
  switch (mode % 4) {
    case 3: fuzz_raw(in, through_file); break;
    case 2: fuzz_built(in, through_file); break;
    default: fuzz_fixed(in, through_file); break;
  }
  return 0;
}
