// Prefix filtering: which bucket partners can reach the minimum score at all.
//
// Terms are put in one order for the whole call, rarest first (highest idf,
// then lowest id). A name's prefix is its terms in that order up to the
// point where the rest, its suffix, has a norm too small to reach the
// minimum against any vector: Cauchy-Schwarz bounds the part of a dot
// product that comes from a's suffix by |suffix(a)| * |b|. For two names
// that share no positive-weight term of both prefixes, take the one whose
// suffix starts earlier in the order, a: every shared term is in suffix(a)
// (a term in the other's suffix lies later still), so the dot product is at
// most |suffix(a)| * max |b|, which is below the minimum. Hence every pair
// that reaches it shares a prefix term, and a bucket only needs its members
// paired by the prefix terms they share.
//
// The bound allows for float32: the computed score exceeds the real dot
// product of the stored weights by at most a relative m * 2^-24 for m
// products (all weights are >= 0), and m is at most the entry count of
// either vector; the prefix is cut with four times that allowance, with
// the norm of every vector checked to be at most 1 + 2^-10, and with an
// absolute 1e-12 for products that underflow. Large families of near-identical names
// share their common terms but rarely a rare one, so their prefixes (two or
// three rare terms at 0.85) pair few of the many members of their buckets.
//
// Cost: one vectorization, a sort by rank and a backward scan per name, on
// the current pool; 8 bytes per prefix term (its rank and rest) plus 8 per
// name. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tfidf/tfidf_model.hpp"

namespace lowlevel {

// One prefix term of a name: its rank, and a bound on the norm of the
// name's entries from that term on (itself included), rounded up. When two
// names share no term before their first common prefix term t, every term
// they share is at t or after, so their dot product is at most the product
// of their rests at t.
struct PrefixTerm {
  std::uint32_t key = 0;
  float rest = 0.0f;
};

// The prefix terms of each name, ascending by rank: those of name i are
// terms[offsets[i] .. offsets[i + 1]). Entries of weight 0 are left out, as
// they add nothing to any dot product. Key and rest lie side by side, so
// that reading a name's prefix costs one cache line, not two.
struct PrefixKeys {
  std::vector<std::uint64_t> offsets;
  std::vector<PrefixTerm> terms;

  std::span<const PrefixTerm> of(std::size_t id) const noexcept {
    return std::span<const PrefixTerm>(terms.data() + offsets[id],
                                       static_cast<std::size_t>(offsets[id + 1] - offsets[id]));
  }
};

// The prefixes of documents[0 .. count) for min_score > 0, vectorized with
// `model`. Empty when a vector's norm exceeds 1 + 2^-10, so that the bound
// would not be proven; the caller then pairs every bucket member.
// each_vector(i, vector), when given, sees every vector once as it is made
// (concurrently, from the pool's workers), so that other per-name summaries
// need no second vectorization.
using VectorVisitor = std::function<void(std::size_t, std::span<const SparseEntry>)>;
std::optional<PrefixKeys> prefix_keys(const TfIdfModel& model,
                                      std::span<const std::string_view> documents,
                                      std::size_t count, float min_score,
                                      const VectorVisitor& each_vector = {});

}  // namespace lowlevel
