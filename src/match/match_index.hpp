// MatchIndex: a master list prepared once, so that new names can be matched
// against it one by one, exactly as candidate_pairs_lists would pair them.
//
// For one query q against the master list M, the matches are the master
// entries whose prepared name equals q's (identical, score 1.0) and every
// master entry m such that (q, m) is a pair that candidate_pairs_lists(M +
// [q], min_score = threshold, same parameters) returns, with that pair's
// score bit for bit: q and m share an LSH band key and their TF-IDF cosine,
// under the model fitted on the unique prepared names of M plus q, reaches
// the threshold. Each query is judged on its own, so a batch never moves
// another query's scores.
//
// Why a query needs no refit. Adding q to M either adds no unique name (q's
// prepared name is already the master's unique name u: the model is M's and
// q's matches are u's candidate pairs) or adds one document: the document
// count grows by one and the frequencies of q's terms by one, nothing else.
// Terms are numbered in byte order, so inserting q's new terms does not
// reorder the master's; a master name's vector under the new model is its
// stored term counts weighed with the new idf values, in the same id order,
// and the dot product runs over the terms both hold in the same order as the
// pipeline's. The float32 steps are the TF-IDF model's own (idf_value,
// term_weight, normalize_weights, sparse_dot_views), so every score is the
// pipeline's bit for bit.
//
// Corners, as candidate_pairs_lists has them on M + [q]: a query that is
// None or prepares to nothing has no unique name and matches nothing; an
// empty master (or one whose entries all prepare to nothing) gives no
// match; when M + [q] has fewer than three unique names no pair is scored,
// so q then matches only its identical entries.
//
// Cost: building prepares and signs every master name as cluster_lists
// does, then sorts (band key, id) entries (10 bytes per unique name and
// band once saved) and keeps each unique name's term counts (8 bytes per
// distinct n-gram). Loading maps the file and reads it twice: the checksum,
// then the checks of every index and order; then it derives, in memory, a
// term filter of 16 bytes per unique name and a lookup directory of 4 bytes
// per 16 band entries or so (with 32 bands, about 24 bytes per unique name
// in all), from the term lists and the key middles. A query costs its
// preparation and signature, one search per band from the place its key
// value gives, and per candidate a test of its term filter, which rules
// out most of the candidates that cannot reach the
// threshold (those sharing too little of the query's weight, see
// keep_reachable); the few it keeps get one pass over their term ids, which
// rules out most of the rest, and what remains is reweighed (a few dozen
// terms) and merged with the query.
//
// Ownership: the index owns its image (memory or a read-only mapping of the
// saved file, see index_image.hpp) and everything derived from it.
//
// Thread-safety: immutable after build or load; any number of threads may
// match concurrently. match runs its queries on a pool of n_threads workers
// (or the default pool) and stops at the caller's StopToken like the other
// calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/optional_names.hpp"
#include "lsh/lsh_index.hpp"
#include "match/index_image.hpp"
#include "pipeline/config.hpp"
#include "prepare/prepared_names.hpp"
#include "tfidf/tfidf_model.hpp"

namespace lowlevel {

class PermutedNgramTable;

// The parameters shared with cluster_lists that decide how names are
// prepared, signed and banded.
struct MatchSettings {
  std::uint64_t seed = kDefaultSeed;
  std::uint64_t ngram_size = kDefaultNgramSize;
  std::uint64_t lsh_bands = kDefaultBands;
  std::uint64_t lsh_rows = kDefaultRows;
  std::uint64_t max_name_length = kDefaultMaxNameLength;
};

// Cluster ids and canonical names of the master entries, as cluster_lists
// returned them for the same master; one of each per entry.
struct MatchClusters {
  std::vector<std::uint32_t> cluster_ids;  // kNoIndex for None
  OptionalNames canonical;
};

struct MatchRow {
  std::uint64_t query = 0;
  std::uint32_t master = 0;
  float score = 0.0f;
  bool identical = false;
};

class MatchIndex {
 public:
  // Prepares, signs and counts the master list. LimitError for a master of
  // 2^32 - 1 entries or more; InternalError when clusters are given with
  // another length than the master's (the binding checks it first).
  static std::unique_ptr<MatchIndex> build(const OptionalNames& master,
                                           const MatchSettings& settings,
                                           const AliasMapping& aliases,
                                           std::optional<std::uint64_t> n_threads,
                                           const MatchClusters* clusters);
  // Maps a saved index. std::system_error for I/O failures, IndexFileError
  // for a file that is not a valid index.
  static std::unique_ptr<MatchIndex> load(const std::string& path);
  // Loads the bytes of a saved index from memory (copied into an aligned
  // image), with every check of load(): IndexFileError when they are not a
  // valid index. For callers that hold an index's bytes without a file.
  static std::unique_ptr<MatchIndex> load_bytes(std::span<const std::byte> bytes);
  // Writes the index to `path` (temporary file, then rename).
  void save(const std::string& path) const { image_.write_file(path); }

  std::size_t size() const noexcept { return static_cast<std::size_t>(master_count_); }
  std::size_t unique_count() const noexcept { return static_cast<std::size_t>(unique_count_); }
  const MatchSettings& settings() const noexcept { return settings_; }
  std::size_t file_bytes() const noexcept { return image_.bytes().size(); }
  // The bytes save() writes.
  std::span<const std::byte> image_bytes() const noexcept { return image_.bytes(); }

  bool has_clusters() const noexcept { return has_clusters_; }
  std::uint32_t cluster_id(std::uint32_t master) const noexcept { return cluster_ids_[master]; }
  std::optional<std::string_view> canonical(std::uint32_t master) const noexcept;

  // The rows of every query, ordered by query position, then score
  // descending, then master position ascending; at most k per query when k
  // is given. `threshold` is the float32 minimum of a non-identical match.
  std::vector<MatchRow> match(const OptionalNames& queries, float threshold,
                              std::optional<std::uint64_t> k,
                              std::optional<std::uint64_t> n_threads) const;

  struct Scratch;

 private:
  // Views of a string list stored as offsets and bytes.
  struct Strings {
    std::span<const std::uint64_t> offsets;
    std::span<const char> bytes;
    std::string_view operator[](std::size_t i) const noexcept {
      return {bytes.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
    }
  };

  MatchIndex() = default;
  static std::unique_ptr<MatchIndex> from_image(IndexImage image, bool verify_checksum);
  static Strings read_strings(const ImageReader& reader, Section offsets, Section bytes,
                              std::uint64_t count, bool allow_empty_section);
  // Check the image; their passes over the term lists and the band entries
  // also derive the term filters and the lookup directory.
  void validate();
  void validate_band_entries();
  bool directory_ascends() const noexcept;
  bool scan_band_entries();
  void derive();

  void match_prepared(std::uint64_t query, float threshold, std::optional<std::uint64_t> k,
                      const PermutedNgramTable* table, Scratch& scratch,
                      std::vector<MatchRow>& out) const;
  // Fills scratch.candidates (without repeats; ascending when they are few)
  // and returns the candidate whose name equals the query's prepared name,
  // or kNoIndex.
  std::uint32_t find_candidates(const PermutedNgramTable* table, Scratch& scratch) const;
  std::size_t first_not_below(std::size_t begin, std::size_t guess, std::size_t end,
                              std::uint64_t remainder) const noexcept;
  void keep_reachable(float threshold, Scratch& scratch) const;
  bool filtered_out(std::uint32_t unique, const Scratch& scratch) const;
  bool out_of_reach(std::uint32_t unique, const Scratch& scratch) const;
  void weigh_master(std::uint32_t unique, Scratch& scratch, SparseVector& out) const;
  void weigh_query(Scratch& scratch) const;
  void weigh_master_beside_query(std::uint32_t unique, Scratch& scratch, SparseVector& out) const;
  void add_rows(std::uint32_t unique, std::uint64_t query, float score, bool identical,
                std::vector<MatchRow>& rows) const;
  std::uint32_t vocabulary_id(std::string_view term) const noexcept;
  // The id of a term given as packed_term, with vocabulary_keys_.
  std::uint32_t packed_vocabulary_id(std::uint64_t key) const noexcept;
  // The first band entry of a slot of the lookup directory.
  std::size_t lookup_slot_start(std::size_t slot) const noexcept {
    return lookup_directory_.empty() ? static_cast<std::size_t>(key_directory_[slot])
                                     : lookup_directory_[slot];
  }
  std::uint64_t key_remainder(std::size_t entry) const noexcept {
    return std::uint64_t{key_middle_[entry]} << 32 | key_low_[entry];
  }

  IndexImage image_;
  MatchSettings settings_;
  std::uint64_t master_count_ = 0;
  std::uint64_t unique_count_ = 0;
  std::span<const std::uint32_t> master_to_unique_;
  Strings names_;
  std::span<const std::uint64_t> master_offsets_;
  std::span<const std::uint32_t> master_positions_;
  std::span<const std::uint64_t> term_offsets_;
  std::span<const std::uint32_t> term_ids_;
  std::span<const std::uint32_t> term_counts_;
  std::span<const char> vocabulary_;
  std::span<const std::uint32_t> document_frequencies_;
  // Band entries, ascending by (key, id). A key's top 16 bits are those of
  // its directory slot and are not stored: 10 bytes an entry instead of 12.
  std::span<const std::uint64_t> key_directory_;
  std::span<const std::uint16_t> key_middle_;
  std::span<const std::uint32_t> key_low_;
  std::span<const std::uint32_t> band_ids_;
  bool has_clusters_ = false;
  std::span<const std::uint32_t> cluster_ids_;
  Strings canonical_;
  std::span<const std::uint8_t> canonical_present_;
  Strings alias_keys_;
  std::span<const std::uint64_t> alias_variant_starts_;
  Strings alias_variants_;

  // Derived on build and load.
  AliasTable aliases_;
  std::optional<LshIndex> lsh_;
  std::vector<float> idf_;       // the master's model: unique_count documents
  std::vector<float> idf_next_;  // one more document, which lacks the term
  // The vocabulary as integers (packed_term), when its terms have at most 8
  // bytes; empty otherwise.
  std::vector<std::uint64_t> vocabulary_keys_;
  // Per unique name, the two bits of each of its terms (term_filter_bits)
  // in 128: a term the name has sets both, so a term whose bits are not
  // both set is not the name's.
  struct TermFilter {
    std::uint64_t words[2];
  };
  std::vector<TermFilter> term_filters_;
  // The band entries by their top lookup_bits_ key bits, finer than the
  // file's directory (validate_band_entries says why); empty when the
  // file's serves, with lookup_bits_ 16.
  std::vector<std::uint32_t> lookup_directory_;
  int lookup_bits_ = 16;
};

}  // namespace lowlevel
