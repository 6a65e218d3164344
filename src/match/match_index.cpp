#include "match/match_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/no_coverage.hpp"
#include "minhash/ngram_table.hpp"
#include "minhash/ngrams.hpp"
#include "parallel/stop_token.hpp"
#include "parallel/worker_pool.hpp"
#include "pipeline/pipelines.hpp"
#include "scoring/prefix_filter.hpp"
#include "scoring/rounding_allowance.hpp"
#include "scoring/stripped_names.hpp"

namespace lowlevel {

namespace {

constexpr const char* kSigningStage = "signatures";
constexpr const char* kCountingStage = "term counts";
constexpr const char* kMatchingStage = "matching";

// The key directory splits the sorted band keys by their top bits, so that a
// lookup searches a few hundred keys instead of all of them, and those bits
// need not be stored with each key.
constexpr int kDirectoryBits = 16;
constexpr int kDirectoryShift = 64 - kDirectoryBits;
constexpr std::size_t kDirectorySlots = std::size_t{1} << kDirectoryBits;
constexpr std::uint64_t kRemainderMask = (std::uint64_t{1} << kDirectoryShift) - 1;
// The lookup directory's most top bits (2^26 slots, 256 MiB of offsets, for
// a billion entries): its slots stay within the stored key bits.
constexpr int kMaxLookupBits = 26;

// Batches this small run on the calling thread: handing one query to a pool
// costs more than matching it.
constexpr std::size_t kSerialQueries = 8;

// A query's band entries up to this many are sorted to drop repeats; more
// are marked off in a bitmap of the unique names, which costs more to set
// up but one test an entry.
constexpr std::size_t kSortedCandidates = 256;

// Names signed between two looks at the stop flag.
constexpr std::size_t kNamesPerStopCheck = 1024;

// A vector normalized in float32 from at most kMaxCappedEntries weights has
// a Euclidean norm of at most kNormCap: its float sum of squares is at least
// the real one times 1 - gamma (gamma = (m + 1) * 2^-24 / (1 - (m + 1) *
// 2^-24), under 2^-11.9 here), and the root and each quotient round by
// 2^-24, so the norm is at most (1 + 2^-24) / ((1 - 2^-24) * sqrt(1 -
// gamma)) < 1 + 2^-12. Longer vectors (and queries) are never ruled out.
constexpr std::size_t kMaxCappedEntries = 4095;

// A term's two bits in a name's 128-bit term filter: two 7-bit fields of a
// multiplicative hash of its id, so that the terms of one name, whose ids
// lie close together in byte order, spread over the filter. Two bits a term
// keep about twice as many false hits away as one: with the few dozen terms
// of a name, one bit a term leaves a fifth of the filter's tests wrongly
// passed, two bits a tenth.
struct FilterBits {
  std::uint32_t a;
  std::uint32_t b;
};
inline FilterBits term_filter_bits(std::uint32_t id) noexcept {
  const std::uint64_t hash = (std::uint64_t{id} + 1) * 0x9E3779B97F4A7C15ULL;
  return {static_cast<std::uint32_t>(hash >> 57), static_cast<std::uint32_t>(hash >> 50) & 127};
}

// A term of up to 8 bytes as an integer that orders as its bytes.
inline std::uint64_t packed_term(std::string_view term) noexcept {
  std::uint64_t key = 0;
  for (const char c : term) key = key << 8 | static_cast<unsigned char>(c);
  return key;
}

// A (band key, unique id) entry while the index is built; 12 bytes, ordered
// by key then id.
struct BandEntry {
  std::uint32_t key_high;
  std::uint32_t key_low;
  std::uint32_t id;
  std::uint64_t key() const noexcept { return std::uint64_t{key_high} << 32 | key_low; }
  friend bool operator<(const BandEntry& x, const BandEntry& y) noexcept {
    return x.key() != y.key() ? x.key() < y.key() : x.id < y.id;
  }
  friend bool operator==(const BandEntry& x, const BandEntry& y) noexcept {
    return x.key() == y.key() && x.id == y.id;
  }
};

// A list of strings as the image stores it: offsets (first 0) and bytes.
struct StringColumn {
  std::vector<std::uint64_t> offsets{0};
  std::string bytes;
  void push_back(std::string_view s) {
    bytes.append(s);
    offsets.push_back(bytes.size());
  }
};

template <class T>
std::span<const T> view(const std::vector<T>& v) noexcept {
  return {v.data(), v.size()};
}
std::span<const std::byte> bytes_of(const std::string& s) noexcept {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

[[noreturn]] void corrupted(const std::string& what) {
  throw IndexFileError("not a valid match index file: corrupted (" + what + ")");
}

// A table of permuted n-gram values for signing `names`, when it pays off:
// once the names hold more windows than the alphabet has n-grams.
std::optional<PermutedNgramTable> ngram_table(const NameArena& names, const LshIndex& lsh,
                                              std::size_t ngram_size) {
  std::size_t possible_ngrams = 1;
  for (std::size_t k = 0; k < std::min<std::size_t>(ngram_size, 4); ++k) possible_ngrams *= 36;
  if (names.total_bytes() < possible_ngrams) return std::nullopt;
  return PermutedNgramTable::build(lsh.minhasher(), ngram_size, names, pool_runner());
}

// Sorts entries whose keys share their top byte by (key, id). Band keys are
// hashes, spread evenly: one stable counting pass on the next bits leaves
// runs of about eight entries, which insertion sort finishes in place; a
// long run (many names under one key) goes to std::sort. The order is that
// of sorting the part as a whole, at a fraction of the comparisons.
void sort_part(std::span<BandEntry> part) {
  constexpr std::size_t kEntriesPerRun = 8;
  constexpr std::size_t kInsertionLimit = 32;
  const auto sort_run = [](BandEntry* first, BandEntry* last) {
    if (static_cast<std::size_t>(last - first) > kInsertionLimit) {
      std::sort(first, last);
      return;
    }
    for (BandEntry* i = first; i != last; ++i) {
      const BandEntry e = *i;
      BandEntry* j = i;
      for (; j != first && e < *(j - 1); --j) *j = *(j - 1);
      *j = e;
    }
  };
  if (part.size() <= kInsertionLimit) {
    sort_run(part.data(), part.data() + part.size());
    return;
  }
  const int bits = std::min(static_cast<int>(std::bit_width(part.size() / kEntriesPerRun)), 16);
  const int shift = 56 - bits;
  const std::size_t runs = std::size_t{1} << bits;
  const auto run_of = [&](const BandEntry& e) {
    return static_cast<std::size_t>(e.key() >> shift) & (runs - 1);
  };
  std::vector<std::size_t> starts(runs + 1, 0);
  for (const BandEntry& e : part) ++starts[run_of(e) + 1];
  for (std::size_t r = 0; r < runs; ++r) starts[r + 1] += starts[r];
  const auto sorted = std::make_unique_for_overwrite<BandEntry[]>(part.size());
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (const BandEntry& e : part) sorted[next[run_of(e)]++] = e;
  }
  for (std::size_t r = 0; r < runs; ++r) {
    sort_run(sorted.get() + starts[r], sorted.get() + starts[r + 1]);
  }
  std::copy_n(sorted.get(), part.size(), part.begin());
}

// The band entries of every unique name, sorted by (key, id) with repeats
// (two bands of one name under one key) dropped.
std::vector<BandEntry> band_entries(const NameArena& names, const LshIndex& lsh,
                                    std::size_t ngram_size) {
  const std::size_t count = names.size();
  const std::size_t bands = lsh.bands();
  const std::size_t num_perm = lsh.num_perm();
  std::vector<std::uint64_t> keys(count * bands);
  const std::optional<PermutedNgramTable> table = ngram_table(names, lsh, ngram_size);
  WorkerPool& pool = current_pool();
  const StopToken* stop = current_stop_token();
  pool.run(count, slice_count(count, pool), [&](std::size_t, std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t> signature(num_perm);
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % kNamesPerStopCheck == 0) throw_if_stopped(stop);
      if (table) {
        table->signature(names[i], signature.data());
      } else {
        lsh.minhasher().signature(names[i], ngram_size, signature.data());
      }
      lsh.band_keys(signature.data(), num_perm, keys.data() + i * bands);
    }
  });
  // Scatter by the top byte of the key, then sort the 256 parts in
  // parallel: the parts in order are then sorted as a whole.
  constexpr std::size_t kParts = 256;
  std::vector<std::size_t> starts(kParts + 1, 0);
  for (const std::uint64_t key : keys) ++starts[(key >> 56) + 1];
  for (std::size_t p = 0; p < kParts; ++p) starts[p + 1] += starts[p];
  std::vector<BandEntry> entries(keys.size());
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::uint64_t key = keys[i];
      entries[next[key >> 56]++] = {static_cast<std::uint32_t>(key >> 32),
                                    static_cast<std::uint32_t>(key),
                                    static_cast<std::uint32_t>(i / bands)};
    }
  }
  std::vector<std::uint64_t>().swap(keys);
  std::vector<std::size_t> kept(kParts, 0);
  parallel_for(kParts, [&](std::size_t p) {
    const auto first = entries.begin() + static_cast<std::ptrdiff_t>(starts[p]);
    const auto last = entries.begin() + static_cast<std::ptrdiff_t>(starts[p + 1]);
    sort_part(std::span<BandEntry>(first, last));
    kept[p] = static_cast<std::size_t>(std::unique(first, last) - first);
  });
  std::size_t out = 0;
  for (std::size_t p = 0; p < kParts; ++p) {
    std::copy_n(entries.begin() + static_cast<std::ptrdiff_t>(starts[p]), kept[p],
                entries.begin() + static_cast<std::ptrdiff_t>(out));
    out += kept[p];
  }
  entries.resize(out);
  return entries;
}

}  // namespace

// --- Per-query working memory ------------------------------------------------

// A distinct term of the query, in byte order.
struct QueryTerm {
  std::uint32_t count = 0;
  std::uint32_t id = kNoIndex;  // the master's vocabulary id, if it has the term
  float idf_next = 0.0f;        // idf once the query is a document too
};

// A query term as the term filters are tested with it: its two bits (as
// masks), its squared weight, and the sum of the squared weights of the
// probes after it.
struct FilterProbe {
  std::uint64_t mask[2];  // the term's two bits, as a filter holds them
  std::uint32_t id;
  float weight;
  double square;
  double rest;
};

struct MatchIndex::Scratch {
  std::string prepared;
  std::string_view signed_name;  // the same text in a table's arena, when signed with one
  std::string stripped_storage;
  std::vector<std::uint64_t> signature;
  std::vector<std::uint64_t> keys;
  std::vector<std::size_t> lows;  // per band: first entry not below its key
  std::vector<std::size_t> ends;  // per band: end of its key's lookup slot
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint64_t> seen;  // a bit per unique name, all clear between queries
  std::vector<std::string_view> windows;
  std::vector<std::uint64_t> packed_windows;  // the same, as integers (packed_term)
  std::vector<QueryTerm> terms;
  std::vector<const QueryTerm*> known;  // terms the master has, ascending by id
  SparseVector query_vector;            // on master ids, terms the master has
  SparseVector weights;
  SparseVector other;
  std::vector<MatchRow> rows;
  // The query's weight of every master term id, 0 for the terms it lacks
  // (set for one query, then cleared), and the least sum of its squared
  // weights over the terms a candidate shares that can reach the threshold.
  std::vector<float> query_weight;
  double reach = 0.0;
  std::vector<FilterProbe> probes;  // the query's terms, heaviest first
};

// --- Build and load ----------------------------------------------------------

std::unique_ptr<MatchIndex> MatchIndex::build(const OptionalNames& master,
                                              const MatchSettings& settings,
                                              const AliasMapping& aliases,
                                              std::optional<std::uint64_t> n_threads,
                                              const MatchClusters* clusters) {
  if (master.size() >= kNoIndex) {
    throw LimitError("a master list must have fewer than 4294967295 entries");
  }
  require_invariant(clusters == nullptr || (clusters->cluster_ids.size() == master.size() &&
                                            clusters->canonical.size() == master.size()),
                    "cluster columns of another length than the master list");
  PipelineConfig config;
  config.n_threads = n_threads;
  config.aliases = AliasTable::build(&aliases);
  config.seed = settings.seed;
  config.ngram_size = settings.ngram_size;
  config.lsh_bands = settings.lsh_bands;
  config.lsh_rows = settings.lsh_rows;
  config.max_name_length = settings.max_name_length;
  const PreparedNames prepared = prepare_stage(master, config);
  check_stop();
  const NameArena& unique = prepared.unique_normalized;
  const std::size_t unique_count = unique.size();
  const auto ngram_size = static_cast<std::size_t>(settings.ngram_size);

  const LshIndex lsh(settings.seed, static_cast<std::size_t>(settings.lsh_bands),
                     static_cast<std::size_t>(settings.lsh_rows));
  std::vector<BandEntry> entries;
  if (unique_count > 0) {
    StagePool pool(n_threads, kSigningStage);
    entries = band_entries(unique, lsh, ngram_size);
  }
  check_stop();

  // The model fit makes (its parallel counting), each name's term counts,
  // and from those the document frequencies: a term counts once per name
  // that holds it. A name's distinct n-grams in byte order are its term ids
  // in ascending order, which gives each id its bytes.
  std::string vocabulary_bytes;
  std::vector<std::uint32_t> document_frequencies;
  std::vector<std::vector<TermCount>> counts;
  if (unique_count > 0) {
    StagePool pool(n_threads, kCountingStage);
    const StrippedNames documents = strip_all(unique);
    const TfIdfModel model = TfIdfModel::fit(documents.views, ngram_size, pool_runner());
    counts = parallel_map<std::vector<TermCount>>(
        unique_count, [&](std::size_t i) { return model.term_counts(documents.views[i]); });
    const std::size_t vocabulary_size = model.vocabulary_size();
    document_frequencies.assign(vocabulary_size, 0);
    vocabulary_bytes.assign(vocabulary_size * ngram_size, '\0');
    std::vector<std::uint8_t> spelled(vocabulary_size, 0);
    std::vector<std::string_view> windows;
    for (std::size_t u = 0; u < unique_count; ++u) {
      bool new_term = false;
      for (const TermCount& term : counts[u]) {
        ++document_frequencies[term.id];
        new_term = new_term || spelled[term.id] == 0;
      }
      if (!new_term) continue;
      const ByteNgrams grams = byte_ngrams(documents.views[u], ngram_size);
      windows.assign(grams.begin(), grams.end());
      std::sort(windows.begin(), windows.end());
      windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
      require_invariant(windows.size() == counts[u].size(), "term counts disagree with n-grams");
      for (std::size_t t = 0; t < windows.size(); ++t) {
        const std::uint32_t id = counts[u][t].id;
        windows[t].copy(vocabulary_bytes.data() + id * ngram_size, ngram_size);
        spelled[id] = 1;
      }
    }
  }
  check_stop();

  // Flatten everything into the image's sections.
  StringColumn alias_keys;
  std::vector<std::uint64_t> alias_variant_starts{0};
  StringColumn alias_variants;
  for (const auto& [key, variants] : aliases) {
    alias_keys.push_back(key);
    for (const std::string& variant : variants) alias_variants.push_back(variant);
    alias_variant_starts.push_back(alias_variants.offsets.size() - 1);
  }
  StringColumn names;
  for (std::size_t u = 0; u < unique_count; ++u) names.push_back(unique[u]);
  std::vector<std::uint64_t> master_offsets(unique_count + 1, 0);
  for (const std::uint32_t u : prepared.original_to_unique) {
    if (u != kNoIndex) ++master_offsets[u + 1];
  }
  for (std::size_t u = 0; u < unique_count; ++u) master_offsets[u + 1] += master_offsets[u];
  std::vector<std::uint32_t> master_positions(master_offsets.back());
  {
    std::vector<std::uint64_t> next(master_offsets.begin(), master_offsets.end() - 1);
    for (std::size_t i = 0; i < prepared.original_to_unique.size(); ++i) {
      const std::uint32_t u = prepared.original_to_unique[i];
      if (u != kNoIndex) master_positions[next[u]++] = static_cast<std::uint32_t>(i);
    }
  }
  std::vector<std::uint64_t> term_offsets(unique_count + 1, 0);
  for (std::size_t u = 0; u < unique_count; ++u) {
    term_offsets[u + 1] = term_offsets[u] + counts[u].size();
  }
  std::vector<std::uint32_t> term_ids(term_offsets.back());
  std::vector<std::uint32_t> term_counts(term_offsets.back());
  for (std::size_t u = 0; u < unique_count; ++u) {
    for (std::size_t t = 0; t < counts[u].size(); ++t) {
      term_ids[term_offsets[u] + t] = counts[u][t].id;
      term_counts[term_offsets[u] + t] = counts[u][t].count;
    }
    std::vector<TermCount>().swap(counts[u]);
  }
  // Every slot is written below, in runs: an empty slot starts where the
  // next non-empty one does.
  const auto key_directory = std::make_unique_for_overwrite<std::uint64_t[]>(kDirectorySlots + 1);
  std::vector<std::uint16_t> key_middle(entries.size());
  std::vector<std::uint32_t> key_low(entries.size());
  std::vector<std::uint32_t> band_ids(entries.size());
  std::size_t next_slot = 0;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const std::uint64_t key = entries[e].key();
    const auto slot = static_cast<std::size_t>(key >> kDirectoryShift);
    if (next_slot <= slot) {
      std::fill(key_directory.get() + next_slot, key_directory.get() + slot + 1, e);
      next_slot = slot + 1;
    }
    key_middle[e] = static_cast<std::uint16_t>(key >> 32);
    key_low[e] = static_cast<std::uint32_t>(key);
    band_ids[e] = entries[e].id;
  }
  std::fill(key_directory.get() + next_slot, key_directory.get() + kDirectorySlots + 1,
            entries.size());
  std::vector<BandEntry>().swap(entries);
  std::vector<std::uint32_t> cluster_ids;
  StringColumn canonical;
  std::vector<std::uint8_t> canonical_present;
  if (clusters != nullptr) {
    cluster_ids = clusters->cluster_ids;
    for (std::size_t i = 0; i < master.size(); ++i) {
      canonical.push_back(clusters->canonical[i]);
      canonical_present.push_back(clusters->canonical.has(i) ? 1 : 0);
    }
  } else {
    canonical.offsets.clear();
  }

  ImageWriter writer;
  writer.add(Section::kAliasKeyOffsets, view(alias_keys.offsets));
  writer.add_bytes(Section::kAliasKeyBytes, bytes_of(alias_keys.bytes));
  writer.add(Section::kAliasVariantStarts, view(alias_variant_starts));
  writer.add(Section::kAliasVariantOffsets, view(alias_variants.offsets));
  writer.add_bytes(Section::kAliasVariantBytes, bytes_of(alias_variants.bytes));
  writer.add(Section::kMasterToUnique, view(prepared.original_to_unique));
  writer.add(Section::kNameOffsets, view(names.offsets));
  writer.add_bytes(Section::kNameBytes, bytes_of(names.bytes));
  writer.add(Section::kMasterOffsets, view(master_offsets));
  writer.add(Section::kMasterPositions, view(master_positions));
  writer.add(Section::kTermOffsets, view(term_offsets));
  writer.add(Section::kTermIds, view(term_ids));
  writer.add(Section::kTermCounts, view(term_counts));
  writer.add_bytes(Section::kVocabulary, bytes_of(vocabulary_bytes));
  writer.add(Section::kDocumentFrequencies, view(document_frequencies));
  writer.add(Section::kKeyDirectory,
             std::span<const std::uint64_t>(key_directory.get(), kDirectorySlots + 1));
  writer.add(Section::kBandKeyMiddle, view(key_middle));
  writer.add(Section::kBandKeyLow, view(key_low));
  writer.add(Section::kBandIds, view(band_ids));
  writer.add(Section::kClusterIds, view(cluster_ids));
  writer.add(Section::kCanonicalOffsets, view(canonical.offsets));
  writer.add_bytes(Section::kCanonicalBytes, bytes_of(canonical.bytes));
  writer.add(Section::kCanonicalPresent, view(canonical_present));
  ImageHeader header;
  header.seed = settings.seed;
  header.ngram_size = settings.ngram_size;
  header.lsh_bands = settings.lsh_bands;
  header.lsh_rows = settings.lsh_rows;
  header.max_name_length = settings.max_name_length;
  header.master_count = master.size();
  header.unique_count = unique_count;
  header.vocabulary_size = document_frequencies.size();
  header.band_entries = band_ids.size();
  header.flags = clusters != nullptr ? kFlagClusters : 0;
  return from_image(writer.finish(header), /*verify_checksum=*/false);
}

std::unique_ptr<MatchIndex> MatchIndex::load(const std::string& path) {
  return from_image(IndexImage::map_file(path), /*verify_checksum=*/true);
}

std::unique_ptr<MatchIndex> MatchIndex::load_bytes(std::span<const std::byte> bytes) {
  // A copy, so that the sections are as aligned as in a mapped file.
  IndexImage image(bytes.size());
  if (!bytes.empty()) std::memcpy(image.writable_bytes(), bytes.data(), bytes.size());
  return from_image(std::move(image), /*verify_checksum=*/true);
}

MatchIndex::Strings MatchIndex::read_strings(const ImageReader& reader, Section offsets,
                                             Section bytes, std::uint64_t count,
                                             bool allow_empty_section) {
  Strings strings;
  strings.bytes = reader.array<char>(bytes);
  strings.offsets = reader.array<std::uint64_t>(offsets);
  if (allow_empty_section && strings.offsets.empty() && strings.bytes.empty()) return strings;
  if (strings.offsets.size() != count + 1 || strings.offsets.front() != 0 ||
      strings.offsets.back() != strings.bytes.size() ||
      !std::is_sorted(strings.offsets.begin(), strings.offsets.end())) {
    corrupted("string offsets");
  }
  return strings;
}

std::unique_ptr<MatchIndex> MatchIndex::from_image(IndexImage image, bool verify_checksum) {
  std::unique_ptr<MatchIndex> index(new MatchIndex());
  index->image_ = std::move(image);
  const ImageReader reader(index->image_.bytes(), verify_checksum);
  const ImageHeader& h = reader.header();
  if (h.ngram_size < 1 || h.ngram_size > std::numeric_limits<std::uint32_t>::max() ||
      h.lsh_bands < 1 || h.lsh_rows < 1 || h.lsh_bands > kMaxSignatureLength ||
      h.lsh_rows > kMaxSignatureLength / h.lsh_bands) {
    corrupted("parameters");
  }
  if (h.master_count >= kNoIndex || h.unique_count > h.master_count ||
      (h.flags & ~kFlagClusters) != 0 || h.band_entries > h.unique_count * h.lsh_bands ||
      h.vocabulary_size > std::numeric_limits<std::uint64_t>::max() / h.ngram_size) {
    corrupted("counts");
  }
  MatchIndex& x = *index;
  x.settings_ = {h.seed, h.ngram_size, h.lsh_bands, h.lsh_rows, h.max_name_length};
  x.master_count_ = h.master_count;
  x.unique_count_ = h.unique_count;
  const std::size_t alias_offsets = reader.array<std::uint64_t>(Section::kAliasKeyOffsets).size();
  if (alias_offsets == 0) corrupted("alias keys");
  const std::uint64_t alias_count = alias_offsets - 1;
  x.alias_keys_ =
      read_strings(reader, Section::kAliasKeyOffsets, Section::kAliasKeyBytes, alias_count, false);
  x.alias_variant_starts_ =
      reader.array<std::uint64_t>(Section::kAliasVariantStarts, alias_count + 1);
  const std::uint64_t variant_count = x.alias_variant_starts_.back();
  x.alias_variants_ = read_strings(reader, Section::kAliasVariantOffsets,
                                   Section::kAliasVariantBytes, variant_count, false);
  x.master_to_unique_ = reader.array<std::uint32_t>(Section::kMasterToUnique, h.master_count);
  x.names_ =
      read_strings(reader, Section::kNameOffsets, Section::kNameBytes, h.unique_count, false);
  x.master_offsets_ = reader.array<std::uint64_t>(Section::kMasterOffsets, h.unique_count + 1);
  x.master_positions_ = reader.array<std::uint32_t>(Section::kMasterPositions);
  x.term_offsets_ = reader.array<std::uint64_t>(Section::kTermOffsets, h.unique_count + 1);
  x.term_ids_ = reader.array<std::uint32_t>(Section::kTermIds);
  x.term_counts_ = reader.array<std::uint32_t>(Section::kTermCounts, x.term_ids_.size());
  x.vocabulary_ = reader.array<char>(Section::kVocabulary, h.vocabulary_size * h.ngram_size);
  x.document_frequencies_ =
      reader.array<std::uint32_t>(Section::kDocumentFrequencies, h.vocabulary_size);
  x.key_directory_ = reader.array<std::uint64_t>(Section::kKeyDirectory, kDirectorySlots + 1);
  x.key_middle_ = reader.array<std::uint16_t>(Section::kBandKeyMiddle, h.band_entries);
  x.key_low_ = reader.array<std::uint32_t>(Section::kBandKeyLow, h.band_entries);
  x.band_ids_ = reader.array<std::uint32_t>(Section::kBandIds, h.band_entries);
  x.has_clusters_ = (h.flags & kFlagClusters) != 0;
  const std::uint64_t cluster_rows = x.has_clusters_ ? h.master_count : 0;
  x.cluster_ids_ = reader.array<std::uint32_t>(Section::kClusterIds, cluster_rows);
  x.canonical_ = read_strings(reader, Section::kCanonicalOffsets, Section::kCanonicalBytes,
                              cluster_rows, !x.has_clusters_);
  x.canonical_present_ = reader.array<std::uint8_t>(Section::kCanonicalPresent, cluster_rows);
  x.validate();
  x.validate_band_entries();
  x.derive();
  return index;
}

// Every index the file holds is checked against the sizes it indexes, and
// every order the matching relies on is checked, so that a file that passed
// its checksum by accident or by design can give wrong rows at worst for
// itself, never read outside the image.
void MatchIndex::validate() {
  const auto ascending = [](auto values) { return std::is_sorted(values.begin(), values.end()); };
  if (alias_variant_starts_.front() != 0 || !ascending(alias_variant_starts_)) {
    corrupted("alias variants");
  }
  const std::uint64_t unique = unique_count_;
  for (const std::uint32_t u : master_to_unique_) {
    if (u != kNoIndex && u >= unique) corrupted("master to unique");
  }
  for (std::size_t u = 0; u < unique; ++u) {
    if (names_[u].empty()) corrupted("empty unique name");
  }
  // Positions: each unique name lists the master entries that map to it,
  // ascending; with as many positions as mapped entries, that is all of
  // them, each once.
  if (master_offsets_.front() != 0 || master_offsets_.back() != master_positions_.size() ||
      !ascending(master_offsets_)) {
    corrupted("master offsets");
  }
  const auto mapped =
      static_cast<std::size_t>(std::count_if(master_to_unique_.begin(), master_to_unique_.end(),
                                             [](std::uint32_t u) { return u != kNoIndex; }));
  if (mapped != master_positions_.size()) corrupted("master positions");
  for (std::size_t u = 0; u < unique; ++u) {
    if (master_offsets_[u] == master_offsets_[u + 1]) corrupted("unique name without entry");
    for (std::uint64_t p = master_offsets_[u]; p < master_offsets_[u + 1]; ++p) {
      const std::uint32_t position = master_positions_[p];
      if (position >= master_count_ || master_to_unique_[position] != u ||
          (p > master_offsets_[u] && master_positions_[p - 1] >= position)) {
        corrupted("master positions");
      }
    }
  }
  // Terms: ids ascending per name, counts positive, and the document
  // frequencies exactly those the term lists imply.
  const std::size_t vocabulary_size = document_frequencies_.size();
  if (term_offsets_.front() != 0 || term_offsets_.back() != term_ids_.size() ||
      !ascending(term_offsets_)) {
    corrupted("term offsets");
  }
  // One flag for every test, as for the band entries: the terms are the
  // file's second largest part. The same pass derives each name's term
  // filter from the bits of its terms (looked up, not hashed again); a name
  // too long for a bound to be drawn (see kMaxCappedEntries) gets a full
  // filter, which rules nothing out.
  std::vector<TermFilter> term_bits(vocabulary_size, TermFilter{{0, 0}});
  for (std::size_t v = 0; v < vocabulary_size; ++v) {
    const FilterBits bits = term_filter_bits(static_cast<std::uint32_t>(v));
    term_bits[v].words[bits.a >> 6] |= std::uint64_t{1} << (bits.a & 63);
    term_bits[v].words[bits.b >> 6] |= std::uint64_t{1} << (bits.b & 63);
  }
  term_filters_.resize(static_cast<std::size_t>(unique));
  std::vector<std::uint32_t> df(vocabulary_size, 0);
  bool bad_terms = false;
  for (std::size_t u = 0; u < unique; ++u) {
    const auto begin = static_cast<std::size_t>(term_offsets_[u]);
    const auto end = static_cast<std::size_t>(term_offsets_[u + 1]);
    std::uint32_t previous = 0;
    TermFilter filter{{0, 0}};
    for (std::size_t t = begin; t < end; ++t) {
      const std::uint32_t id = term_ids_[t];
      bad_terms |= id >= vocabulary_size || term_counts_[t] == 0 || (t > begin && previous >= id);
      if (id < vocabulary_size) {
        ++df[id];
        filter.words[0] |= term_bits[id].words[0];
        filter.words[1] |= term_bits[id].words[1];
      }
      previous = id;
    }
    if (end - begin > kMaxCappedEntries) filter = {{~std::uint64_t{0}, ~std::uint64_t{0}}};
    term_filters_[u] = filter;
  }
  if (bad_terms) corrupted("term lists");
  if (!std::equal(df.begin(), df.end(), document_frequencies_.begin())) {
    corrupted("document frequencies");
  }
  const std::size_t n = static_cast<std::size_t>(settings_.ngram_size);
  for (std::size_t v = 1; v < vocabulary_size; ++v) {
    if (std::memcmp(vocabulary_.data() + (v - 1) * n, vocabulary_.data() + v * n, n) >= 0) {
      corrupted("vocabulary order");
    }
  }
  for (const std::uint8_t present : canonical_present_) {
    if (present > 1) corrupted("canonical names");
  }
}

void MatchIndex::derive() {
  AliasMapping mapping;
  for (std::size_t a = 0; a + 1 < alias_keys_.offsets.size(); ++a) {
    std::vector<std::string> variants;
    for (std::uint64_t v = alias_variant_starts_[a]; v < alias_variant_starts_[a + 1]; ++v) {
      variants.emplace_back(alias_variants_[v]);
    }
    mapping.emplace_back(std::string(alias_keys_[a]), std::move(variants));
  }
  aliases_ = AliasTable::build(&mapping);
  lsh_.emplace(settings_.seed, static_cast<std::size_t>(settings_.lsh_bands),
               static_cast<std::size_t>(settings_.lsh_rows));
  const auto documents = static_cast<std::uint32_t>(unique_count_);
  idf_.resize(document_frequencies_.size());
  idf_next_.resize(document_frequencies_.size());
  for (std::size_t v = 0; v < document_frequencies_.size(); ++v) {
    idf_[v] = idf_value(documents, document_frequencies_[v]);
    idf_next_[v] = idf_value(documents + 1, document_frequencies_[v]);
  }
  // Terms of up to 8 bytes, as integers that order as their bytes: a
  // query's windows are then sorted and looked up without memcmp.
  const auto n = static_cast<std::size_t>(settings_.ngram_size);
  vocabulary_keys_.clear();
  if (n <= sizeof(std::uint64_t)) {
    vocabulary_keys_.resize(document_frequencies_.size());
    for (std::size_t v = 0; v < vocabulary_keys_.size(); ++v) {
      vocabulary_keys_[v] = packed_term(std::string_view(vocabulary_.data() + v * n, n));
    }
  }
}

// The directory must split the entries into slots in order, and each
// slot's entries must be ascending by (key remainder, id) with ids that
// name a unique name; then the entries are ascending by (key, id).
//
// The same pass derives the lookup directory. The file's directory has
// 2^16 slots, a few hundred entries each in a large index, where a key's
// place guessed from its value is off by a dozen entries or more, a few
// cache lines; a directory of about 16 entries a slot puts the guess within
// a line of the key's entries. Its extra bits are the top bits of the key
// middles: within a slot of the file's directory the middles ascend, so the
// last entry that writes a part's end leaves that part's end (one store an
// entry, without a branch), and a part starts where the parts before it
// end. It holds 32-bit offsets: an index of 2^32 entries or more (a master
// of over a hundred million unique names) looks its keys up in the file's
// directory, as does one small enough to need no finer slots. (Its offsets
// are used only once the whole pass has found the entries in order.)
void MatchIndex::validate_band_entries() {
  if (key_directory_.front() != 0 || key_directory_.back() != band_ids_.size() ||
      !directory_ascends()) {
    corrupted("key directory");
  }
  if (!scan_band_entries()) corrupted("band entries");
}

LOWLEVEL_NO_COVERAGE bool MatchIndex::directory_ascends() const noexcept {
  // No true offset reaches 2^63 (the last is the entry count), and below
  // it an offset above the next is exactly a difference with its top bit
  // set: in this form the loop vectorizes (there is no unsigned 64-bit
  // vector compare before SSE4.2).
  std::uint64_t top_bits = key_directory_[kDirectorySlots];
  for (std::size_t slot = 0; slot < kDirectorySlots; ++slot) {
    top_bits |= key_directory_[slot] | (key_directory_[slot + 1] - key_directory_[slot]);
  }
  return top_bits >> 63 == 0;
}

// True if the entries are in order; fills the lookup directory on the way.
LOWLEVEL_NO_COVERAGE bool MatchIndex::scan_band_entries() {
  const std::size_t entries = band_ids_.size();
  lookup_directory_.clear();
  lookup_bits_ = kDirectoryBits;
  if (entries < kNoIndex) {
    constexpr int kEntriesPerSlotBits = 4;
    lookup_bits_ = std::clamp(static_cast<int>(std::bit_width(entries)) - kEntriesPerSlotBits,
                              kDirectoryBits, kMaxLookupBits);
  }
  const int extra_bits = lookup_bits_ - kDirectoryBits;
  const std::size_t parts = std::size_t{1} << extra_bits;
  const int part_shift = kDirectoryShift - extra_bits;
  // Without extra bits the lookup directory would repeat the file's, which
  // then serves: an index of fewer than about a million entries (thirty
  // thousand names) neither fills nor keeps 256 KiB of copies.
  if (extra_bits > 0) {
    lookup_directory_.resize((std::size_t{1} << lookup_bits_) + 1);
    lookup_directory_.back() = static_cast<std::uint32_t>(entries);
  }
  std::vector<std::size_t> part_ends(parts);
  // The entries are most of the file: the loop keeps the previous entry in
  // registers and folds every test into one flag, without a branch each.
  bool bad = false;
  for (std::size_t slot = 0; slot < kDirectorySlots; ++slot) {
    const auto begin = static_cast<std::size_t>(key_directory_[slot]);
    const auto end = static_cast<std::size_t>(key_directory_[slot + 1]);
    if (begin == end) {
      // Most slots of a small index are empty, in long runs: the run ends
      // before the first slot that starts past `begin`, found by doubling
      // steps and then halving (the directory ascends, as checked before).
      std::size_t step = 1;
      std::size_t known = slot + 1;  // starts at `begin`
      while (known + step <= kDirectorySlots && key_directory_[known + step] == begin) {
        known += step;
        step *= 2;
      }
      for (std::size_t half = step / 2; half > 0; half /= 2) {
        if (known + half <= kDirectorySlots && key_directory_[known + half] == begin) {
          known += half;
        }
      }
      // Slots [slot, known) are empty; the next one to scan is `known`.
      if (!lookup_directory_.empty()) {
        std::fill(lookup_directory_.begin() + static_cast<std::ptrdiff_t>(slot * parts),
                  lookup_directory_.begin() + static_cast<std::ptrdiff_t>(known * parts),
                  static_cast<std::uint32_t>(begin));
      }
      slot = known - 1;
      continue;
    }
    std::fill(part_ends.begin(), part_ends.end(), begin);
    std::uint64_t previous_key = 0;
    std::uint32_t previous_id = 0;
    for (std::size_t e = begin; e < end; ++e) {
      const std::uint64_t key = key_remainder(e);
      const std::uint32_t id = band_ids_[e];
      bad |= id >= unique_count_;
      bad |= e > begin && (key < previous_key || (key == previous_key && id <= previous_id));
      previous_key = key;
      previous_id = id;
      part_ends[static_cast<std::size_t>(key >> part_shift)] = e + 1;
    }
    if (lookup_directory_.empty()) continue;
    std::size_t start = begin;
    for (std::size_t part = 0; part < parts; ++part) {
      lookup_directory_[slot * parts + part] = static_cast<std::uint32_t>(start);
      start = std::max(start, part_ends[part]);
    }
  }
  return !bad;
}

std::optional<std::string_view> MatchIndex::canonical(std::uint32_t master) const noexcept {
  if (canonical_present_[master] == 0) return std::nullopt;
  return canonical_[master];
}

// --- Matching ----------------------------------------------------------------

std::vector<MatchRow> MatchIndex::match(const OptionalNames& queries, float threshold,
                                        std::optional<std::uint64_t> k,
                                        std::optional<std::uint64_t> n_threads) const {
  const std::size_t count = queries.size();
  // (A batch of 2^32 - 1 queries or more could not number its distinct
  // names in 32 bits: it is matched query by query.)
  if (count <= kSerialQueries || count >= kNoIndex) {
    const auto match_range = [&](std::size_t begin, std::size_t end, std::vector<MatchRow>& out,
                                 const StopToken* stop) {
      Scratch scratch;
      for (std::size_t i = begin; i < end; ++i) {
        if (stop != nullptr) {
          throw_if_stopped(stop);
        } else {
          check_stop();
        }
        if (!queries.has(i) || unique_count_ == 0) continue;
        if (prepare_name(queries[i], settings_.max_name_length, aliases_, scratch.prepared)) {
          match_prepared(i, threshold, k, nullptr, scratch, out);
        }
      }
    };
    if (count <= kSerialQueries) {
      std::vector<MatchRow> rows;
      match_range(0, count, rows, nullptr);
      return rows;
    }
    StagePool pool(n_threads, kMatchingStage);
    const StopToken* stop = current_stop_token();
    return parallel_collect<MatchRow>(
        count, [&](std::size_t begin, std::size_t end, std::vector<MatchRow>& out) {
          match_range(begin, end, out, stop);
        });
  }
  // A query's rows depend only on its prepared name, so each distinct
  // prepared name is matched once (its rows numbered by its distinct index)
  // and its rows are then given to every query that prepares to it.
  StagePool pool(n_threads, kMatchingStage);
  const StopToken* stop = current_stop_token();
  const PreparedNames prepared = prepare_names(queries, settings_.max_name_length, aliases_);
  const NameArena& distinct = prepared.unique_normalized;
  if (unique_count_ == 0 || distinct.empty()) return {};
  const std::optional<PermutedNgramTable> table =
      ngram_table(distinct, *lsh_, static_cast<std::size_t>(settings_.ngram_size));
  // Names that sort together often share candidates (variants of one name,
  // names of one family), whose term lists are then still cached when the
  // next one is matched.
  std::vector<std::uint32_t> order(distinct.size());
  for (std::size_t u = 0; u < order.size(); ++u) order[u] = static_cast<std::uint32_t>(u);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t x, std::uint32_t y) { return distinct[x] < distinct[y]; });
  std::vector<MatchRow> distinct_rows = parallel_collect<MatchRow>(
      order.size(), [&](std::size_t begin, std::size_t end, std::vector<MatchRow>& out) {
        Scratch scratch;
        for (std::size_t p = begin; p < end; ++p) {
          throw_if_stopped(stop);
          const std::uint32_t u = order[p];
          scratch.prepared.assign(distinct[u]);
          scratch.signed_name = distinct[u];
          match_prepared(u, threshold, k, table ? &*table : nullptr, scratch, out);
        }
      });
  // The rows of one distinct name lie together.
  std::vector<std::size_t> first(distinct.size(), 0);
  std::vector<std::size_t> counts(distinct.size(), 0);
  for (std::size_t r = 0; r < distinct_rows.size(); ++r) {
    const auto u = static_cast<std::size_t>(distinct_rows[r].query);
    if (counts[u]++ == 0) first[u] = r;
  }
  std::size_t total = 0;
  for (const std::uint32_t u : prepared.original_to_unique) {
    if (u != kNoIndex) total += counts[u];
  }
  std::vector<MatchRow> rows;
  rows.reserve(total);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t u = prepared.original_to_unique[i];
    if (u == kNoIndex) continue;
    for (std::size_t r = first[u]; r < first[u] + counts[u]; ++r) {
      rows.push_back(distinct_rows[r]);
      rows.back().query = i;
    }
  }
  return rows;
}

// Matches the prepared name in s.prepared, numbering its rows `query`.
// `table`, when given, was built for an arena that holds s.signed_name, a
// view of the same text as s.prepared.
void MatchIndex::match_prepared(std::uint64_t query, float threshold,
                                std::optional<std::uint64_t> k, const PermutedNgramTable* table,
                                Scratch& s, std::vector<MatchRow>& out) const {
  const std::uint32_t same = find_candidates(table, s);
  s.rows.clear();
  if (same != kNoIndex) {
    add_rows(same, query, 1.0f, true, s.rows);
    // M + [q] has the master's unique names: q is `same`, scored under the
    // master's own model, and needs three unique names to be scored at all.
    if (unique_count_ >= 3) {
      weigh_master(same, s, s.query_vector);
      keep_reachable(threshold, s);
      for (const std::uint32_t c : s.candidates) {
        if (c == same) continue;
        weigh_master(c, s, s.other);
        const float score = sparse_dot_views(s.other, s.query_vector);
        if (score >= threshold) add_rows(c, query, score, false, s.rows);
      }
    }
  } else if (unique_count_ + 1 >= 3 && !s.candidates.empty()) {
    weigh_query(s);
    keep_reachable(threshold, s);
    for (const std::uint32_t c : s.candidates) {
      weigh_master_beside_query(c, s, s.other);
      const float score = sparse_dot_views(s.other, s.query_vector);
      if (score >= threshold) add_rows(c, query, score, false, s.rows);
    }
  }
  std::sort(s.rows.begin(), s.rows.end(), [](const MatchRow& x, const MatchRow& y) {
    return x.score != y.score ? x.score > y.score : x.master < y.master;
  });
  std::size_t keep = s.rows.size();
  if (k && *k < keep) keep = static_cast<std::size_t>(*k);
  out.insert(out.end(), s.rows.begin(), s.rows.begin() + static_cast<std::ptrdiff_t>(keep));
}

// The first entry of [begin, end) whose key remainder is not below
// `remainder`, searched from the guess (begin <= guess <= end): steps that
// double away from it bracket the answer, and a binary search ends it. The
// answer is that of a binary search over the whole range; only the number
// of entries read differs, a few when the guess is close.
std::size_t MatchIndex::first_not_below(std::size_t begin, std::size_t guess, std::size_t end,
                                        std::uint64_t remainder) const noexcept {
  // Invariant: entries before `low` are below, entries from `high` are not.
  std::size_t low = begin;
  std::size_t high = end;
  if (guess < end && key_remainder(guess) < remainder) {
    low = guess + 1;
    for (std::size_t step = 1; low < end;) {
      const std::size_t probe = low + step - 1 < end ? low + step - 1 : end - 1;
      if (key_remainder(probe) >= remainder) {
        high = probe;
        break;
      }
      low = probe + 1;
      step *= 2;
    }
  } else {
    high = guess;
    for (std::size_t step = 1; high > begin;) {
      const std::size_t probe = high - begin > step ? high - step : begin;
      if (key_remainder(probe) < remainder) {
        low = probe + 1;
        break;
      }
      high = probe;
      step *= 2;
    }
  }
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (key_remainder(mid) < remainder) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

std::uint32_t MatchIndex::find_candidates(const PermutedNgramTable* table, Scratch& s) const {
  const LshIndex& lsh = *lsh_;
  s.signature.resize(lsh.num_perm());
  s.keys.resize(lsh.bands());
  if (table != nullptr) {
    table->signature(s.signed_name, s.signature.data());
  } else {
    lsh.minhasher().signature(s.prepared, static_cast<std::size_t>(settings_.ngram_size),
                              s.signature.data());
  }
  lsh.band_keys(s.signature.data(), s.signature.size(), s.keys.data());
  s.candidates.clear();
  // Band keys are hashes, spread evenly over their slot's range, so a key's
  // place is first guessed from its value; the guesses of every band are
  // fetched together so that their cache misses overlap.
  const std::size_t bands = s.keys.size();
  const int shift = 64 - lookup_bits_;
  const std::uint64_t below_slot = (std::uint64_t{1} << shift) - 1;
  s.lows.resize(bands);
  s.ends.resize(bands);
  for (std::size_t b = 0; b < bands; ++b) {
    __builtin_prefetch(lookup_directory_.empty()
                           ? static_cast<const void*>(&key_directory_[s.keys[b] >> shift])
                           : static_cast<const void*>(&lookup_directory_[s.keys[b] >> shift]));
  }
  for (std::size_t b = 0; b < bands; ++b) {
    const auto slot = static_cast<std::size_t>(s.keys[b] >> shift);
    const std::size_t begin = lookup_slot_start(slot);
    s.ends[b] = lookup_slot_start(slot + 1);
    const auto offset = static_cast<std::size_t>(
        (static_cast<unsigned __int128>(s.keys[b] & below_slot) * (s.ends[b] - begin)) >> shift);
    s.lows[b] = begin + offset;
    __builtin_prefetch(key_middle_.data() + s.lows[b]);
    __builtin_prefetch(key_low_.data() + s.lows[b]);
    __builtin_prefetch(band_ids_.data() + s.lows[b]);
  }
  for (std::size_t b = 0; b < bands; ++b) {
    const auto slot = static_cast<std::size_t>(s.keys[b] >> shift);
    s.lows[b] =
        first_not_below(lookup_slot_start(slot), s.lows[b], s.ends[b], s.keys[b] & kRemainderMask);
  }
  // A name equal to q's shares every band key with it, so it is among the
  // entries of the band with the fewest; only those names are compared.
  std::size_t fewest_begin = 0;
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (std::size_t b = 0; b < bands; ++b) {
    const std::uint64_t remainder = s.keys[b] & kRemainderMask;
    const std::size_t end = s.ends[b];
    const std::size_t begin = s.candidates.size();
    for (std::size_t e = s.lows[b]; e < end && key_remainder(e) == remainder; ++e) {
      s.candidates.push_back(band_ids_[e]);
    }
    if (s.candidates.size() - begin < fewest) {
      fewest_begin = begin;
      fewest = s.candidates.size() - begin;
    }
  }
  std::uint32_t same = kNoIndex;
  for (std::size_t i = fewest_begin; i < fewest_begin + fewest; ++i) {
    if (names_[s.candidates[i]] == s.prepared) {
      same = s.candidates[i];
      break;
    }
  }
  if (s.candidates.size() <= kSortedCandidates) {
    std::sort(s.candidates.begin(), s.candidates.end());
    s.candidates.erase(std::unique(s.candidates.begin(), s.candidates.end()), s.candidates.end());
  } else {
    // A bit per unique name marks those already kept (all clear again
    // after): one test per entry, where a sort of thousands of entries
    // cost a dozen passes over them.
    s.seen.resize((static_cast<std::size_t>(unique_count_) + 63) / 64, 0);
    std::size_t kept = 0;
    for (const std::uint32_t c : s.candidates) {
      std::uint64_t& word = s.seen[c / 64];
      const std::uint64_t bit = std::uint64_t{1} << (c % 64);
      if ((word & bit) == 0) s.candidates[kept++] = c;
      word |= bit;
    }
    s.candidates.resize(kept);
    for (const std::uint32_t c : s.candidates) s.seen[c / 64] = 0;
  }
  return same;
}

// Why a candidate can be ruled out before it is weighed. Its score is a
// float32 sum over the terms it shares with the query, so the real dot
// product of the two stored vectors is at most the norm of the query's
// weights on those terms times the candidate's norm (Cauchy-Schwarz), and
// the candidate's norm is at most kNormCap. least_reaching_bound gives the
// least real dot product whose float32 score can reach the threshold, for
// as many products as the query has entries; a candidate whose shared query
// weights have a norm below that, over kNormCap, cannot reach it. The
// rounding of the double sum of squares is allowed for by
// least_reaching_squares (scoring/README.md argues both); a threshold of 0
// gives a reach of 0, below which no sum falls.
//
// Most candidates are ruled out before their term lists are read, by their
// term filters: every term a candidate shares with the query has both its
// bits set there, so the query's terms whose bits are both set include the
// shared ones, and the sum of their squared weights is at least the shared
// sum. A candidate whose filter sum falls below the reach is out as surely
// as by the shared sum. The sums add at most m squares of float32 weights
// in double, in another order than out_of_reach's; the allowance of
// least_reaching_squares holds for any order, since the error of a sum of m
// terms >= 0 is bounded by their count whatever the order.
void MatchIndex::keep_reachable(float threshold, Scratch& s) const {
  const std::size_t m = s.query_vector.size();
  if (m > kMaxCappedEntries) return;
  s.reach = least_reaching_squares(least_reaching_bound(m, threshold) / kNormCap, m);
  // The heaviest terms first, so that a candidate missing them is out
  // after a few tests: once the probes passed so far and all those left
  // sum below the reach, so does the filter sum.
  s.probes.clear();
  for (const SparseEntry& e : s.query_vector) {
    const auto weight = static_cast<double>(e.weight);
    const FilterBits bits = term_filter_bits(e.id);
    FilterProbe probe{{0, 0}, e.id, e.weight, weight * weight, 0.0};
    probe.mask[bits.a >> 6] |= std::uint64_t{1} << (bits.a & 63);
    probe.mask[bits.b >> 6] |= std::uint64_t{1} << (bits.b & 63);
    s.probes.push_back(probe);
  }
  std::sort(s.probes.begin(), s.probes.end(), [](const FilterProbe& x, const FilterProbe& y) {
    return x.weight != y.weight ? x.weight > y.weight : x.id < y.id;
  });
  double rest = 0.0;
  for (std::size_t p = s.probes.size(); p-- > 0;) {
    s.probes[p].rest = rest;
    rest += s.probes[p].square;
  }
  constexpr std::size_t kFilterAhead = 16;
  std::size_t count = s.candidates.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kFilterAhead < count)
      __builtin_prefetch(&term_filters_[s.candidates[i + kFilterAhead]]);
    const std::uint32_t c = s.candidates[i];
    if (!filtered_out(c, s)) s.candidates[kept++] = c;
  }
  s.candidates.resize(kept);
  s.query_weight.resize(document_frequencies_.size(), 0.0f);
  for (const SparseEntry& e : s.query_vector) s.query_weight[e.id] = e.weight;
  // Each candidate's term list is a cache miss behind another (its
  // offset); both are fetched a few candidates ahead.
  constexpr std::size_t kAhead = 8;
  count = s.candidates.size();
  kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 2 * kAhead < count) __builtin_prefetch(&term_offsets_[s.candidates[i + 2 * kAhead]]);
    // (data() + offset: a name without terms may end the table.)
    if (i + kAhead < count) {
      __builtin_prefetch(term_ids_.data() + term_offsets_[s.candidates[i + kAhead]]);
    }
    const std::uint32_t c = s.candidates[i];
    if (!out_of_reach(c, s)) s.candidates[kept++] = c;
  }
  s.candidates.resize(kept);
  for (const SparseEntry& e : s.query_vector) s.query_weight[e.id] = 0.0f;
}

bool MatchIndex::filtered_out(std::uint32_t unique, const Scratch& s) const {
  const TermFilter& filter = term_filters_[unique];
  // A full filter may stand for a name too long to be bounded: kept.
  if ((filter.words[0] & filter.words[1]) == ~std::uint64_t{0}) return false;
  double kept = 0.0;
  for (const FilterProbe& probe : s.probes) {
    if ((((filter.words[0] & probe.mask[0]) ^ probe.mask[0]) |
         ((filter.words[1] & probe.mask[1]) ^ probe.mask[1])) == 0) {
      kept += probe.square;
    } else if (kept + probe.rest < s.reach) {
      return true;
    }
  }
  return kept < s.reach;
}

bool MatchIndex::out_of_reach(std::uint32_t unique, const Scratch& s) const {
  const auto begin = static_cast<std::size_t>(term_offsets_[unique]);
  const auto end = static_cast<std::size_t>(term_offsets_[unique + 1]);
  if (end - begin > kMaxCappedEntries) return false;
  double squares = 0.0;
  for (std::size_t t = begin; t < end; ++t) {
    const auto w = static_cast<double>(s.query_weight[term_ids_[t]]);
    squares += w * w;
  }
  return squares < s.reach;
}

// The vector of a master name under the master's own model.
void MatchIndex::weigh_master(std::uint32_t unique, Scratch&, SparseVector& out) const {
  out.clear();
  for (std::uint64_t t = term_offsets_[unique]; t < term_offsets_[unique + 1]; ++t) {
    const std::uint32_t id = term_ids_[t];
    out.push_back({id, term_weight(term_counts_[t], idf_[id])});
  }
  normalize_weights(out);
}

std::uint32_t MatchIndex::packed_vocabulary_id(std::uint64_t key) const noexcept {
  const auto it = std::lower_bound(vocabulary_keys_.begin(), vocabulary_keys_.end(), key);
  return it != vocabulary_keys_.end() && *it == key
             ? static_cast<std::uint32_t>(it - vocabulary_keys_.begin())
             : kNoIndex;
}

std::uint32_t MatchIndex::vocabulary_id(std::string_view term) const noexcept {
  const std::size_t n = static_cast<std::size_t>(settings_.ngram_size);
  if (!vocabulary_keys_.empty()) return packed_vocabulary_id(packed_term(term));
  std::size_t low = 0;
  std::size_t high = document_frequencies_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    const int order = std::memcmp(vocabulary_.data() + mid * n, term.data(), n);
    if (order == 0) return static_cast<std::uint32_t>(mid);
    if (order < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return kNoIndex;
}

// The query's vector under the model of M + [q]: unique_count + 1
// documents, and each of q's terms in one more document than the master
// has it in. Its sum of squares runs over all its terms in byte order,
// those the master lacks included; only the terms the master has can meet
// a master vector, so those are kept, on master ids.
void MatchIndex::weigh_query(Scratch& s) const {
  const std::size_t n = static_cast<std::size_t>(settings_.ngram_size);
  const std::string_view stripped = strip_spaces(s.prepared, s.stripped_storage);
  s.terms.clear();
  const auto documents = static_cast<std::uint32_t>(unique_count_ + 1);
  const auto add_term = [&](std::size_t count, std::uint32_t id) {
    QueryTerm term;
    term.count = static_cast<std::uint32_t>(count);
    term.id = id;
    const std::uint32_t df = term.id == kNoIndex ? 0 : document_frequencies_[term.id];
    term.idf_next = idf_value(documents, df + 1);
    s.terms.push_back(term);
  };
  // Sorted, equal windows are one term, counted.
  const auto add_terms = [&](auto& windows, auto id_of) {
    std::sort(windows.begin(), windows.end());
    for (std::size_t i = 0; i < windows.size();) {
      std::size_t j = i + 1;
      while (j < windows.size() && windows[j] == windows[i]) ++j;
      add_term(j - i, id_of(windows[i]));
      i = j;
    }
  };
  if (!vocabulary_keys_.empty()) {
    // Windows of up to 8 bytes are sorted and grouped as integers, which
    // order as their bytes.
    s.packed_windows.clear();
    for (const std::string_view g : byte_ngrams(stripped, n)) {
      s.packed_windows.push_back(packed_term(g));
    }
    add_terms(s.packed_windows, [&](std::uint64_t w) { return packed_vocabulary_id(w); });
  } else {
    s.windows.clear();
    for (const std::string_view g : byte_ngrams(stripped, n)) s.windows.push_back(g);
    add_terms(s.windows, [&](std::string_view w) { return vocabulary_id(w); });
  }
  s.weights.clear();
  for (std::size_t t = 0; t < s.terms.size(); ++t) {
    s.weights.push_back(
        {static_cast<std::uint32_t>(t), term_weight(s.terms[t].count, s.terms[t].idf_next)});
  }
  normalize_weights(s.weights);
  s.query_vector.clear();
  s.known.clear();
  for (std::size_t t = 0; t < s.terms.size(); ++t) {
    if (s.terms[t].id == kNoIndex) continue;
    s.query_vector.push_back({s.terms[t].id, s.weights[t].weight});
    s.known.push_back(&s.terms[t]);
  }
}

// A master name's vector under the model of M + [q]: every idf changes with
// the document count, and the query's terms are in one more document.
void MatchIndex::weigh_master_beside_query(std::uint32_t unique, Scratch& s,
                                           SparseVector& out) const {
  out.clear();
  std::size_t k = 0;
  for (std::uint64_t t = term_offsets_[unique]; t < term_offsets_[unique + 1]; ++t) {
    const std::uint32_t id = term_ids_[t];
    while (k < s.known.size() && s.known[k]->id < id) ++k;
    const float idf =
        k < s.known.size() && s.known[k]->id == id ? s.known[k]->idf_next : idf_next_[id];
    out.push_back({id, term_weight(term_counts_[t], idf)});
  }
  normalize_weights(out);
}

void MatchIndex::add_rows(std::uint32_t unique, std::uint64_t query, float score, bool identical,
                          std::vector<MatchRow>& rows) const {
  for (std::uint64_t p = master_offsets_[unique]; p < master_offsets_[unique + 1]; ++p) {
    rows.push_back({query, master_positions_[p], score, identical});
  }
}

}  // namespace lowlevel
