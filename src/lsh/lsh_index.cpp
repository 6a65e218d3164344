#include "lsh/lsh_index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <span>

#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/scratch_shelf.hpp"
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
    keys_out[j] =
        hash_words(band_hash_keys_[0], band_hash_keys_[1], j, signature + j * rows_, rows_);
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
  // Each worker keeps its sort buffers from part to part: a part's copy
  // fills tens of megabytes at ten million names, which fresh memory would
  // pay for again in page faults and zeroing.
  ScratchShelf<SortScratch> shelf;
  const auto sort_part = [&](std::size_t d) {
    std::unique_ptr<SortScratch> scratch = shelf.take([] { return SortScratch(); });
    bucketed[d] = sort_into_buckets(partitions_[d], *scratch);
    shelf.give(std::move(scratch));
  };
  run_parallel(run, kPartitions, sort_part);
  std::vector<std::vector<BucketEntry>>().swap(partitions_);

  std::vector<std::size_t> starts(kPartitions + 1, 0);
  for (std::size_t d = 0; d < kPartitions; ++d) starts[d + 1] = starts[d] + bucketed[d].size();
  // Room for the padding the BucketList appends, so that it never moves the
  // whole array; the parts are copied into place concurrently.
  std::vector<std::uint32_t> members;
  members.reserve(starts.back() + BucketList::kPadding);
  members.resize(starts.back());
  run_parallel(run, kPartitions, [&](std::size_t d) {
    std::copy(bucketed[d].begin(), bucketed[d].end(),
              members.begin() + static_cast<std::ptrdiff_t>(starts[d]));
    std::vector<std::uint32_t>().swap(bucketed[d]);
  });
  buckets_ = BucketList(std::move(members), id_limit_);
  unsorted_ = false;
}

namespace {

// Stable counting sort of `in` into `out` by the digit that digit_of gives
// (below `runs`); `starts` (runs + 1 slots) receives where each run starts.
template <class Entry, class DigitOf>
void count_into(std::span<const Entry> in, std::span<Entry> out, std::span<std::size_t> starts,
                DigitOf digit_of) {
  const std::size_t runs = starts.size() - 1;
  std::fill(starts.begin(), starts.end(), 0);
  for (const Entry& e : in) ++starts[digit_of(e) + 1];
  for (std::size_t r = 0; r < runs; ++r) starts[r + 1] += starts[r];
  for (const Entry& e : in) out[starts[digit_of(e)]++] = e;
  // The fill moved each start to the next run's; shift them back.
  for (std::size_t r = runs; r > 0; --r) starts[r] = starts[r - 1];
  starts[0] = 0;
}

}  // namespace

std::vector<std::uint32_t> LshIndex::sort_into_buckets(std::vector<BucketEntry>& part,
                                                       SortScratch& scratch) {
  // A part holds hundreds of thousands of entries whose keys share their
  // top bits. Two stable counting passes on the next bits (the first into
  // 64 runs, then each long run into as many as leave about eight entries
  // per run: 1024 at a million names, 8192 at ten million) leave runs of a
  // few entries each, which insertion sort finishes in place; a run that is
  // long (many ids under one key, or many keys alike in those bits) goes to
  // std::sort instead. Every pass touches few enough places at once to stay
  // in cache, and the order is the same as sorting the part by (key, id).
  // Small calls skip the passes they do not need, so their cost stays small.
  if (part.empty()) return {};
  constexpr int kFineBits = 6;
  constexpr int kMaxSubBits = 14;
  constexpr std::size_t kEntriesPerSubRun = 8;
  constexpr std::size_t kFineRuns = std::size_t{1} << kFineBits;
  constexpr int kFineShift = kPartitionShift - kFineBits;
  constexpr std::size_t kInsertionLimit = 32;
  constexpr std::size_t kSubPassMin = 256;
  const auto less = [](const BucketEntry& x, const BucketEntry& y) {
    const std::uint64_t kx = key_of(x);
    const std::uint64_t ky = key_of(y);
    return kx != ky ? kx < ky : x.id < y.id;
  };
  const auto sort_run = [&](std::vector<BucketEntry>::iterator first,
                            std::vector<BucketEntry>::iterator last) {
    if (static_cast<std::size_t>(last - first) > kInsertionLimit) {
      std::sort(first, last, less);
      return;
    }
    for (auto i = first; i != last; ++i) {
      const BucketEntry e = *i;
      auto j = i;
      for (; j != first && less(e, *(j - 1)); --j) *j = *(j - 1);
      *j = e;
    }
  };
  std::vector<std::uint32_t> members;
  std::vector<BucketEntry>& sorted = scratch.sorted;
  // An id filed twice under one key (two of its bands colliding) is one
  // member of that bucket. Buckets left with one member yield no pair and
  // are dropped: with millions of names most buckets are such singletons.
  const auto collect_buckets = [&] {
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
  };
  // A part too small for a sub pass is sorted as one run: the first pass
  // alone would visit 64 runs for a handful of entries.
  if (part.size() < kSubPassMin) {
    sorted.assign(part.begin(), part.end());
    std::vector<BucketEntry>().swap(part);
    sort_run(sorted.begin(), sorted.end());
    collect_buckets();
    return members;
  }
  std::vector<BucketEntry>& fine = scratch.fine;
  fine.resize(part.size());
  std::array<std::size_t, kFineRuns + 1> fine_starts;
  count_into<BucketEntry>(part, fine, fine_starts, [](const BucketEntry& e) {
    return static_cast<std::size_t>(key_of(e) >> kFineShift) & (kFineRuns - 1);
  });
  std::vector<BucketEntry>().swap(part);

  std::vector<std::size_t>& sub_starts = scratch.sub_starts;
  for (std::size_t f = 0; f < kFineRuns; ++f) {
    const std::size_t run_size = fine_starts[f + 1] - fine_starts[f];
    if (run_size == 0) continue;
    const std::span<const BucketEntry> run(fine.data() + fine_starts[f], run_size);
    if (run_size < kSubPassMin) {
      sorted.assign(run.begin(), run.end());
      sort_run(sorted.begin(), sorted.end());
    } else {
      const int sub_bits =
          std::min(kMaxSubBits, static_cast<int>(std::bit_width(run_size / kEntriesPerSubRun)));
      const std::size_t sub_runs = std::size_t{1} << sub_bits;
      const int sub_shift = kFineShift - sub_bits;
      sorted.resize(run_size);
      sub_starts.resize(sub_runs + 1);
      count_into<BucketEntry>(run, sorted, sub_starts, [&](const BucketEntry& e) {
        return static_cast<std::size_t>(key_of(e) >> sub_shift) & (sub_runs - 1);
      });
      for (std::size_t r = 0; r < sub_runs; ++r) {
        sort_run(sorted.begin() + static_cast<std::ptrdiff_t>(sub_starts[r]),
                 sorted.begin() + static_cast<std::ptrdiff_t>(sub_starts[r + 1]));
      }
    }
    collect_buckets();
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
