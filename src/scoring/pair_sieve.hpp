// The candidate pairs that can reach a minimum above 0, found bucket by
// bucket instead of by walking every pair of every bucket.
//
// Within each LSH bucket, members are paired only through the prefix terms
// they share (scoring/prefix_filter.hpp), each pair once per bucket, at
// its first common term; a pair is kept when the rests there and then the
// two names' norm sketches (scoring/norm_sketch.hpp) do not rule it out.
// In large buckets, the members' notes (scoring/bucket_notes.hpp) spare
// most pairs a second judgment in a later bucket they share. Why none of
// this loses a pair that reaches the minimum is argued in
// scoring/README.md.
//
// The result holds every pair that shares a bucket and can reach the
// minimum, and only pairs that share a bucket; whether a pair reaches it is
// left to the scoring of its vectors.
//
// Cost: per bucket, a read of each member's record and a grouping of its
// members' prefix terms by key (two passes, then a sort of each group of
// two or more), and per pair of a group a comparison of notes (in large
// buckets) and a 64-byte product; then a radix sort of the pairs kept
// (scoring/pair_sort.hpp). Buckets and the sorts run on the current
// pool. Memory: 8 bytes per pair kept, and, per worker, at most about as
// much again for repeats (a pair met in several buckets) before they are
// dropped, and once more as scratch while they are; 4 bytes per key (the
// grouping's table) per worker; and the caller's 128-byte records.
// Thread-safety: it writes only the records' notes (which buckets get
// noted depends on the workers' timing; the pairs returned do not).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lsh/bucket_list.hpp"
#include "scoring/bucket_notes.hpp"
#include "scoring/norm_sketch.hpp"
#include "scoring/prefix_filter.hpp"

namespace lowlevel {

// A pair of ids a < b packed as a << 32 | b, so that numeric order is
// (a, b) order.
inline std::uint64_t packed_pair(std::uint32_t a, std::uint32_t b) noexcept {
  return std::uint64_t{a} << 32 | b;
}

// What a pair must reach not to be ruled out: the product of the two
// names' rests at their first common prefix term (a double product of two
// floats, exact), and the product of their sketches.
struct SieveLimits {
  double rest = 0.0;
  std::uint32_t sketch = 0;
};

// The limits for a minimum score, when no vector has more than `entries`
// entries, drawn with the rounding allowance (scoring/rounding_allowance.hpp).
SieveLimits sieve_limits(std::size_t entries, float min_score) noexcept;

// What the sieve reads of one name, in one 128-byte block: its sketch, the
// first of its prefix terms, and its bucket notes
// (scoring/bucket_notes.hpp), which the sieve writes. Every bucket member
// costs a read from a table of millions of names in no order; one block
// (two adjacent lines, fetched together) takes the place of four reads,
// two of them in a chain (a name's offset, then its terms). Only the names
// whose prefix is longer than the head have their terms read from the
// full table.
struct alignas(128) SieveRecord {
  static constexpr std::size_t kHeadTerms = 5;
  NormSketch sketch;
  std::array<PrefixTerm, kHeadTerms> head{};
  // The length of the name's prefix; the head holds the first
  // min(terms, kHeadTerms) of them.
  std::uint32_t terms = 0;
  BucketNotes notes;
};
static_assert(sizeof(SieveRecord) == 128);

// Copies the prefix heads and lengths of `prefixes` into `records` (one
// per name), on the current pool; the sketches are left as they are.
void set_prefix_heads(const PrefixKeys& prefixes, std::span<SieveRecord> records);

// The pairs, in ranges of a: each range ascending without repeats, the
// ranges in ascending order of a, so that joining them gives the pairs in
// (a, b) order. Ids index `prefixes` and `records`, which cover every
// bucket member (InternalError "LSH bucket member out of range"
// otherwise); the records hold the prefixes' heads, and their notes name
// only buckets of `buckets` (as new records' notes, which are empty).
std::vector<std::vector<std::uint64_t>> sieve_pairs(const BucketList& buckets,
                                                    const PrefixKeys& prefixes,
                                                    std::span<SieveRecord> records,
                                                    const SieveLimits& limits);

}  // namespace lowlevel
