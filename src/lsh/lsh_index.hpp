// LshIndex: the per-call candidate index. It owns the MinHasher of the call,
// cuts signatures into `bands` bands of `rows` values, files every unique
// name under the key of each band, and yields the candidate pairs: two ids
// are candidates when they share at least one band key.
//
// Buckets are one flat array of (band key, id) entries rather than a map of
// lists: after filing ends they are sorted by (key, id), so each bucket is a
// contiguous run in ascending id order, and buckets holding a single id are
// dropped because they can never produce a pair. A per-id index of bucket
// positions then lets candidates_of(a) list the ids b > a that share a bucket
// with a, in ascending order and without repeats; candidate_pairs() is the
// concatenation of those rows for a = 0, 1, ... Rows can be produced
// independently, so a caller may score them in parallel by ranges of a.
//
// Usage: construct; compute band_keys for each name (pure, any thread); file
// the keys in ascending id order on one thread; finish_filing(); then read.
//
// Cost: filing is 12 bytes per (name, band); finish_filing sorts them once.
// A bucket of k ids contributes k(k - 1)/2 pairs (no bucket-size limit), and
// a row costs the sum of its buckets' tails plus a sort of that many ids.
//
// Thread-safety: band_keys, candidates_of and candidate_pairs are const and
// may run concurrently once filing has finished; file and finish_filing need
// exclusive access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "minhash/minhasher.hpp"

namespace lowlevel {

struct CandidatePair {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

class LshIndex {
 public:
  // Builds the MinHasher for bands * rows permutations (InternalError
  // "num_perm must be > 0" when the product is 0, checked first), then
  // rejects a zero band or row count ("assertion failed: bands > 0 &&
  // rows > 0") and draws the band-hash keys.
  LshIndex(std::uint64_t seed, std::size_t bands, std::size_t rows);

  const MinHasher& minhasher() const noexcept { return minhasher_; }
  std::size_t bands() const noexcept { return bands_; }
  std::size_t rows() const noexcept { return rows_; }
  std::size_t num_perm() const noexcept { return bands_ * rows_; }
  const std::array<std::uint64_t, 4>& band_hash_keys() const noexcept { return band_hash_keys_; }

  // Writes the `bands` keys of a signature of `length` values to keys_out.
  // InternalError "signature length must equal bands*rows" otherwise.
  void band_keys(const std::uint64_t* signature, std::size_t length,
                 std::uint64_t* keys_out) const;

  // Room for `names` more names, to avoid regrowing the entry array.
  void reserve(std::size_t names);

  // Files `id` under each of its `bands` keys (keys_out of band_keys). Ids
  // are filed in ascending order, each once. InternalError after
  // finish_filing.
  void file(std::uint32_t id, const std::uint64_t* keys);

  // Sorts the filed entries into buckets and builds the per-id index. Must
  // run after the last file() and before any read below (reads of an index
  // that had ids filed but not finished throw InternalError).
  void finish_filing();

  // One past the largest filed id (0 when nothing was filed); rows of ids at
  // or above it are empty.
  std::size_t id_limit() const noexcept { return id_limit_; }

  // Sets `row` to the ids b > a that share a bucket with a, ascending and
  // without repeats. `row` is the caller's scratch, reused across calls.
  void candidates_of(std::uint32_t a, std::vector<std::uint32_t>& row) const;

  // Every candidate pair (a < b), without repeats, ascending by (a, b).
  std::vector<CandidatePair> candidate_pairs() const;

 private:
  // The key split in two 32-bit halves keeps an entry at 12 bytes; ordering
  // (key_high, key_low, id) lexicographically is ordering by (key, id).
  struct BucketEntry {
    std::uint32_t key_high;
    std::uint32_t key_low;
    std::uint32_t id;
  };

  void require_finished() const;

  MinHasher minhasher_;
  std::size_t bands_;
  std::size_t rows_;
  std::array<std::uint64_t, 4> band_hash_keys_{};

  std::vector<BucketEntry> entries_;
  bool unsorted_ = false;  // ids filed since the last finish_filing
  bool sealed_ = false;    // finish_filing has run
  std::size_t id_limit_ = 0;
  // Positions in entries_ of each id's bucket memberships:
  // member_positions_[member_offsets_[id] .. member_offsets_[id + 1]).
  std::vector<std::size_t> member_offsets_;
  std::vector<std::size_t> member_positions_;
};

}  // namespace lowlevel
