// Sorting packed pairs (a << 32 | b) and dropping repeats: how the pair
// sieve (scoring/pair_sieve.hpp) turns the pairs it meets, once per bucket
// they share, into a set.
//
// A pair that shares many buckets is met many times (a family of similar
// names shares most of its buckets), so the sieve's lists hold repeats and
// are settled over and over as they grow. A comparison sort pays for every
// level of its recursion with a branch it mispredicts half the time; the
// radix sort below moves each value once per 11-bit digit that varies,
// in straight passes, and the part of a list that is already settled is
// only merged with the new tail, not sorted again.
//
// Cost: per settle, a few linear passes over the new tail (one counting
// pass for every digit, then one pass per digit that is not the same in
// all of them) and one merge with the settled part. Memory: `scratch`
// grows to the tail's size. Thread-safety: pure functions of their
// arguments; scratch is the caller's, one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lowlevel {

// Scratch reused across calls: a buffer for the tail and the digit counts.
struct PairSortScratch {
  std::vector<std::uint64_t> buffer;
  std::vector<std::size_t> counts;
};

// Makes `pairs` ascending without repeats, when its first `settled` values
// already are.
void settle_unique(std::vector<std::uint64_t>& pairs, std::size_t settled,
                   PairSortScratch& scratch);

// Makes `pairs` ascending without repeats.
inline void sort_unique(std::vector<std::uint64_t>& pairs, PairSortScratch& scratch) {
  settle_unique(pairs, 0, scratch);
}

}  // namespace lowlevel
