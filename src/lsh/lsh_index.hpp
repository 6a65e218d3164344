// LshIndex: the per-call candidate index. It owns the MinHasher of the call,
// cuts signatures into `bands` bands of `rows` values, files every unique
// name under the key of each band, and yields the candidate pairs: two ids
// are candidates when they share at least one band key.
//
// While filing, (band key, id) entries go into 64 parts by the top bits
// of their key; finish_filing sorts each part by (key, id), independently,
// so the parts in order are the buckets in key order with ids ascending.
// Buckets holding a single id can never produce a pair and are dropped; the
// rest become a BucketList, which gives candidates_of(a), the ids b > a
// that share a bucket with a. candidate_pairs() is the concatenation of
// those rows for a = 0, 1, ..., kept as the plain reference. Rows are
// independent, so a caller may generate and score them in parallel by
// ranges of a.
//
// Usage: construct; compute band_keys for each name (pure, any thread); file
// the keys on one thread; finish_filing(); then read.
//
// Cost: filing is 12 bytes per (name, band); finish_filing sorts them once.
// A bucket of k ids contributes k(k - 1)/2 pairs (no bucket-size limit), and
// a row costs the sum of its buckets' tails plus a sort of that many ids.
//
// Thread-safety: band_keys reads only the band-hash keys, fixed at
// construction, so it may run on any thread at any time, even while another
// thread files (the signature stage overlaps the two). buckets() and
// candidate_pairs are const and may run concurrently once filing has
// finished. file and finish_filing need exclusive access to everything but
// band_keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lsh/bucket_list.hpp"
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
  void band_keys(const std::uint64_t* signature, std::size_t length, std::uint64_t* keys_out) const;

  // Room for `names` more names, to avoid regrowing the entry array.
  void reserve(std::size_t names);

  // Files `id` under each of its `bands` keys (keys_out of band_keys). The
  // pipeline files ids in ascending order, but any order gives the same
  // buckets. InternalError after finish_filing.
  void file(std::uint32_t id, const std::uint64_t* keys);

  using ParallelRunner = lowlevel::ParallelRunner;

  // Sorts the filed entries into buckets. Must run after the last file()
  // and before any read below (reads of an index that had ids filed but not
  // finished throw InternalError). With `run`, the independent parts of the
  // sort are spread over it; the result is the same either way.
  void finish_filing(const ParallelRunner& run = {});

  // One past the largest filed id (0 when nothing was filed); rows of ids at
  // or above it are empty.
  std::size_t id_limit() const noexcept { return id_limit_; }

  // The buckets of two or more ids, in key order (see lsh/bucket_list.hpp
  // for rows and relabeling). InternalError before finish_filing.
  const BucketList& buckets() const;

  // Every candidate pair (a < b), without repeats, ascending by (a, b): the
  // plain reference of the candidate set. The pipelines never materialise it
  // (scoring walks the rows of buckets()); tests check the scoring's
  // filtered fast paths against it.
  std::vector<CandidatePair> candidate_pairs() const;

 private:
  // The key split in two 32-bit halves keeps an entry at 12 bytes; ordering
  // (key_high, key_low, id) lexicographically is ordering by (key, id).
  struct BucketEntry {
    std::uint32_t key_high;
    std::uint32_t key_low;
    std::uint32_t id;
  };

  // Entries are filed into this many parts by the top bits of their key:
  // few enough that filing writes to few places at once.
  static constexpr int kPartitionBits = 6;
  static constexpr std::size_t kPartitions = std::size_t{1} << kPartitionBits;
  static constexpr int kPartitionShift = 64 - kPartitionBits;

  static std::uint64_t key_of(const BucketEntry& e) noexcept {
    return std::uint64_t{e.key_high} << 32 | e.key_low;
  }
  static bool same_key(const BucketEntry& x, const BucketEntry& y) noexcept {
    return key_of(x) == key_of(y);
  }
  // Sorts a part by (key, id) and returns its buckets of two or more ids as
  // BucketList members; the part is left empty.
  // `scratch` holds the sort's buffers, reused from part to part.
  struct SortScratch {
    std::vector<BucketEntry> fine;
    std::vector<BucketEntry> sorted;
    std::vector<std::size_t> sub_starts;
  };
  static std::vector<std::uint32_t> sort_into_buckets(std::vector<BucketEntry>& part,
                                                      SortScratch& scratch);
  void require_finished() const;

  MinHasher minhasher_;
  std::size_t bands_;
  std::size_t rows_;
  std::array<std::uint64_t, 4> band_hash_keys_{};

  std::vector<std::vector<BucketEntry>> partitions_;  // while filing
  bool unsorted_ = false;                             // ids filed since the last finish_filing
  bool sealed_ = false;                               // finish_filing has run
  std::size_t id_limit_ = 0;
  BucketList buckets_;  // after finish_filing
};

}  // namespace lowlevel
