#include "lsh/lsh_index.hpp"

#include <algorithm>
#include <span>
#include <limits>

#include "common/errors.hpp"
#include "common/indices.hpp"
#include "minhash/chacha8.hpp"
#include "minhash/keyed_hash.hpp"

namespace lowlevel {

namespace {

std::size_t checked_num_perm(std::size_t bands, std::size_t rows) {
  if (bands != 0 && rows > std::numeric_limits<std::size_t>::max() / bands) {
    throw InternalError("lsh_bands * lsh_rows does not fit in a machine word");
  }
  return bands * rows;
}

}  // namespace

LshIndex::LshIndex(std::uint64_t seed, std::size_t bands, std::size_t rows)
    : minhasher_(seed, checked_num_perm(bands, rows)), bands_(bands), rows_(rows) {
  require_invariant(bands > 0 && rows > 0, "assertion failed: bands > 0 && rows > 0");
  // A fresh stream of the same seed: the band keys are the stream's first four
  // values, the raw draws behind a[0], b[0], a[1] and b[1] of the MinHasher.
  ParamStream stream(seed);
  for (std::size_t i = 0; i < 4; ++i) band_hash_keys_[i] = stream.next_u64() ^ kKeyMasks[i];
  partitions_.resize(kPartitions);
}

void LshIndex::band_keys(const std::uint64_t* signature, std::size_t length,
                         std::uint64_t* keys_out) const {
  require_invariant(length == bands_ * rows_, "signature length must equal bands*rows");
  for (std::size_t j = 0; j < bands_; ++j) {
    keys_out[j] = hash_words(band_hash_keys_[0], band_hash_keys_[1], j, signature + j * rows_,
                             rows_);
  }
}

void LshIndex::reserve(std::size_t names) {
  // Hash keys spread evenly over the parts; a little headroom keeps the
  // fullest parts from doubling their capacity.
  const std::size_t per_part = names * bands_ / kPartitions;
  for (auto& part : partitions_) part.reserve(part.size() + per_part + per_part / 8 + 16);
}

void LshIndex::file(std::uint32_t id, const std::uint64_t* keys) {
  // Sealed buckets have lost their single-member runs, so a late id could
  // miss partners it should have had.
  require_invariant(!sealed_, "LSH index filed after filing finished");
  require_invariant(id != kNoIndex, "LSH id out of range");
  for (std::size_t j = 0; j < bands_; ++j) {
    partitions_[keys[j] >> kPartitionShift].push_back(
        {static_cast<std::uint32_t>(keys[j] >> 32), static_cast<std::uint32_t>(keys[j]), id});
  }
  id_limit_ = std::max(id_limit_, static_cast<std::size_t>(id) + 1);
  unsorted_ = true;
}

void LshIndex::finish_filing(const ParallelRunner& run) {
  sealed_ = true;
  if (!unsorted_) return;
  // Entries are filed straight into parts by the top bits of their key, so
  // the parts concatenated in order are sorted once each part is. A part is
  // small enough to sort in cache, and parts can be sorted concurrently.
  std::vector<std::vector<std::uint32_t>> bucketed(kPartitions);
  const auto sort_part = [&](std::size_t d) {
    bucketed[d] = sort_into_buckets(partitions_[d]);
  };
  run_parallel(run, kPartitions, sort_part);
  std::vector<std::vector<BucketEntry>>().swap(partitions_);

  std::size_t total = 0;
  for (const auto& part : bucketed) total += part.size();
  std::vector<std::uint32_t> members;
  members.reserve(total);
  for (auto& part : bucketed) {
    members.insert(members.end(), part.begin(), part.end());
    std::vector<std::uint32_t>().swap(part);
  }
  buckets_ = BucketList(std::move(members), id_limit_);
  unsorted_ = false;
}

namespace {

// Stable counting sort of `in` into `out` by the `bits` bits of the key
// below `shift`; returns where each of the 2^bits runs starts (and ends).
template <class Entry, class KeyOf>
std::vector<std::size_t> count_into(std::span<const Entry> in, std::span<Entry> out, int shift,
                                    int bits, KeyOf key_of) {
  const std::size_t runs = std::size_t{1} << bits;
  const auto digit = [&](const Entry& e) {
    return static_cast<std::size_t>(key_of(e) >> shift) & (runs - 1);
  };
  std::vector<std::size_t> starts(runs + 1, 0);
  for (const Entry& e : in) ++starts[digit(e) + 1];
  for (std::size_t r = 0; r < runs; ++r) starts[r + 1] += starts[r];
  std::vector<std::size_t> cursor(starts.begin(), starts.end() - 1);
  for (const Entry& e : in) out[cursor[digit(e)]++] = e;
  return starts;
}

}  // namespace

std::vector<std::uint32_t> LshIndex::sort_into_buckets(std::vector<BucketEntry>& part) {
  // A part holds hundreds of thousands of entries whose keys share their
  // top bits. Two stable counting passes on the next bits (the first into
  // 64 runs, then each run into 1024) leave runs of a few entries each,
  // which insertion sort finishes in place; a run that is long (many ids
  // under one key, or many keys alike in those bits) goes to std::sort
  // instead. Every pass touches few enough places at once to stay in cache,
  // and the order is the same as sorting the part by (key, id).
  constexpr int kFineBits = 6;
  constexpr int kSubBits = 10;
  constexpr int kFineShift = kPartitionShift - kFineBits;
  constexpr int kSubShift = kFineShift - kSubBits;
  constexpr std::size_t kInsertionLimit = 32;
  const auto less = [](const BucketEntry& x, const BucketEntry& y) {
    const std::uint64_t kx = key_of(x);
    const std::uint64_t ky = key_of(y);
    return kx != ky ? kx < ky : x.id < y.id;
  };
  const auto key = [](const BucketEntry& e) { return key_of(e); };
  std::vector<BucketEntry> fine(part.size());
  const std::vector<std::size_t> fine_starts =
      count_into<BucketEntry>(part, fine, kFineShift, kFineBits, key);
  std::vector<BucketEntry>().swap(part);

  std::vector<std::uint32_t> members;
  std::vector<BucketEntry> sorted;
  for (std::size_t f = 0; f + 1 < fine_starts.size(); ++f) {
    const std::span<const BucketEntry> run(fine.data() + fine_starts[f],
                                           fine_starts[f + 1] - fine_starts[f]);
    sorted.resize(run.size());
    const std::vector<std::size_t> starts =
        count_into<BucketEntry>(run, sorted, kSubShift, kSubBits, key);
    for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
      const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(starts[s]);
      const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(starts[s + 1]);
      if (static_cast<std::size_t>(last - first) > kInsertionLimit) {
        std::sort(first, last, less);
        continue;
      }
      for (auto i = first; i != last; ++i) {
        const BucketEntry e = *i;
        auto j = i;
        for (; j != first && less(e, *(j - 1)); --j) *j = *(j - 1);
        *j = e;
      }
    }
    // An id filed twice under one key (two of its bands colliding) is one
    // member of that bucket. Buckets left with one member yield no pair and
    // are dropped: with millions of names most buckets are such singletons.
    for (std::size_t start = 0; start < sorted.size();) {
      std::size_t end = start + 1;
      while (end < sorted.size() && same_key(sorted[start], sorted[end])) ++end;
      const std::size_t first_kept = members.size();
      for (std::size_t p = start; p < end; ++p) {
        if (members.size() == first_kept || members.back() != sorted[p].id) {
          members.push_back(sorted[p].id);
        }
      }
      if (members.size() - first_kept < 2) {
        members.resize(first_kept);
      } else {
        members.push_back(kNoIndex);
      }
      start = end;
    }
  }
  return members;
}

void LshIndex::require_finished() const {
  require_invariant(!unsorted_, "LSH buckets read before filing finished");
}

const BucketList& LshIndex::buckets() const {
  require_finished();
  return buckets_;
}

void LshIndex::candidates_of(std::uint32_t a, std::vector<std::uint32_t>& row) const {
  buckets().candidates_of(a, row);
}

std::vector<CandidatePair> LshIndex::candidate_pairs() const {
  const BucketList& list = buckets();
  std::vector<CandidatePair> pairs;
  std::vector<std::uint32_t> row;
  for (std::size_t a = 0; a < list.id_limit(); ++a) {
    list.candidates_of(static_cast<std::uint32_t>(a), row);
    for (const std::uint32_t b : row) pairs.push_back({static_cast<std::uint32_t>(a), b});
  }
  return pairs;
}

}  // namespace lowlevel
