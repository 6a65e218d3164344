#include "builder/pair_sieve.hpp"

#include <algorithm>
#include <memory>

#include "builder/pools.hpp"
#include "common/errors.hpp"
#include "common/prefetch.hpp"
#include "common/scratch_shelf.hpp"

namespace lowlevel {

namespace {

// Pairs are gathered in ranges of their first id, so that each range can
// be sorted on its own: enough ranges to spread the sorts, few enough that
// every worker's buffers stay small.
constexpr std::size_t kIdsPerRange = 4096;
constexpr std::size_t kMaxRanges = 1024;

// Members ahead whose data a bucket asks for; at most what the bucket list
// guarantees to be readable after a bucket.
constexpr std::size_t kLookahead = BucketList::kPadding;

// Whether two ascending key lists share a key below `key`.
bool meet_before(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y,
                 std::uint32_t key) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < x.size() && j < y.size() && x[i] < key && y[j] < key) {
    if (x[i] == y[j]) return true;
    if (x[i] < y[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

}  // namespace

std::vector<std::vector<std::uint64_t>> sieve_pairs(const BucketList& buckets,
                                                    const PrefixKeys& prefixes,
                                                    std::span<const NormSketch> sketches,
                                                    std::uint32_t limit) {
  const std::size_t ids = sketches.size();
  const std::size_t ranges = std::clamp<std::size_t>(ids / kIdsPerRange, 1, kMaxRanges);
  using Ranges = std::vector<std::vector<std::uint64_t>>;
  ScratchShelf<Ranges> shelf;
  const auto keys_of = [&](std::uint32_t id) {
    require_invariant(id < ids && id + 1 < prefixes.offsets.size(),
                      "LSH bucket member out of range");
    return prefixes.of(id);
  };
  const auto keep = [&](Ranges& out, std::uint32_t a, std::uint32_t b) {
    if (sketch_dot(sketches[a], sketches[b]) < limit) return;
    out[std::uint64_t{a} * ranges / ids].push_back(packed_pair(a, b));
  };
  parallel_for(buckets.parts(), [&](std::size_t part) {
    std::unique_ptr<Ranges> out = shelf.take([&] { return Ranges(ranges); });
    // (key, position in the bucket) in one word: one sort groups the
    // bucket by key, positions (and so ids) ascending within each key.
    std::vector<std::uint64_t> entries;
    buckets.for_each_bucket(part, [&](std::span<const std::uint32_t> bucket) {
      // The members' key lists and sketches lie anywhere in their tables;
      // asking for those of the next buckets' members now lets the reads
      // overlap with this bucket's work.
      const std::uint32_t* next = bucket.data() + bucket.size() + 1;
      for (std::size_t q = 0; q < kLookahead; ++q) {
        if (next[q] < ids) {
          prefetch(&prefixes.offsets[next[q]]);
          prefetch(&sketches[next[q]]);
        }
      }
      if (bucket.size() == 2) {
        // Most buckets hold two ids; a merge of their short key lists
        // settles them without a sort.
        const auto kx = keys_of(bucket[0]);
        const auto ky = keys_of(bucket[1]);
        if (std::find_first_of(kx.begin(), kx.end(), ky.begin(), ky.end()) != kx.end()) {
          keep(*out, bucket[0], bucket[1]);
        }
        return;
      }
      entries.clear();
      for (std::size_t q = 0; q < bucket.size(); ++q) {
        for (const std::uint32_t key : keys_of(bucket[q])) {
          entries.push_back(std::uint64_t{key} << 32 | q);
        }
      }
      std::sort(entries.begin(), entries.end());
      for (std::size_t i = 0; i < entries.size();) {
        const auto key = static_cast<std::uint32_t>(entries[i] >> 32);
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j] >> 32 == key) ++j;
        for (std::size_t x = i; x + 1 < j; ++x) {
          const std::uint32_t a = bucket[static_cast<std::uint32_t>(entries[x])];
          const auto ka = keys_of(a);
          for (std::size_t y = x + 1; y < j; ++y) {
            const std::uint32_t b = bucket[static_cast<std::uint32_t>(entries[y])];
            // A pair that shares several keys is taken at the first.
            if (key > ka.front() && meet_before(ka, keys_of(b), key)) continue;
            keep(*out, a, b);
          }
        }
        i = j;
      }
    });
    shelf.give(std::move(out));
  });

  std::vector<std::unique_ptr<Ranges>> gathered = shelf.drain();
  Ranges result(ranges);
  parallel_for(ranges, [&](std::size_t r) {
    std::vector<std::uint64_t>& pairs = result[r];
    std::size_t total = 0;
    for (const auto& worker : gathered) total += (*worker)[r].size();
    pairs.reserve(total);
    for (auto& worker : gathered) {
      pairs.insert(pairs.end(), (*worker)[r].begin(), (*worker)[r].end());
      std::vector<std::uint64_t>().swap((*worker)[r]);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  });
  return result;
}

}  // namespace lowlevel
