// The candidate pairs that can reach a minimum above 0, found bucket by
// bucket instead of by walking every pair of every bucket.
//
// Within each LSH bucket, members are grouped by their prefix terms
// (builder/prefix_filter.hpp): every pair that can reach the minimum shares
// one, so only members of a group are paired, and a pair is taken from the
// group of the first term the two share, once per bucket. Each such pair is
// then checked against the two names' block-norm sketches
// (builder/pair_bounds.hpp), held in the group's few cache lines, and only
// pairs the sketches cannot rule out are kept. A pair met in several
// buckets is kept once.
//
// The result holds every pair that shares a bucket and can reach the
// minimum, and only pairs that share a bucket; whether a pair reaches it is
// left to the scoring of its vectors.
//
// Cost: per bucket, a sort of its members' prefix terms and a 64-byte
// product per pair of a group; then a sort of the pairs kept. Buckets and
// the sorts run on the current pool. Memory: 8 bytes per pair kept, each
// repeat (a pair in several buckets) until the sort. Thread-safety: a pure
// function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "builder/pair_bounds.hpp"
#include "builder/prefix_filter.hpp"
#include "lsh/bucket_list.hpp"

namespace lowlevel {

// A pair of ids a < b packed as a << 32 | b, so that numeric order is
// (a, b) order.
inline std::uint64_t packed_pair(std::uint32_t a, std::uint32_t b) noexcept {
  return std::uint64_t{a} << 32 | b;
}

// The pairs, in ranges of a: each range ascending without repeats, the
// ranges in ascending order of a, so that joining them gives the pairs in
// (a, b) order. Ids index `prefixes` and `sketches`, which cover every
// bucket member (InternalError "LSH bucket member out of range"
// otherwise); a pair is ruled out when the sketch product of its two names
// is below `limit` (see sketch_limit).
std::vector<std::vector<std::uint64_t>> sieve_pairs(const BucketList& buckets,
                                                    const PrefixKeys& prefixes,
                                                    std::span<const NormSketch> sketches,
                                                    std::uint32_t limit);

}  // namespace lowlevel
