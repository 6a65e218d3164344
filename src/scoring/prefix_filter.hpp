// Prefix filtering: which bucket partners can reach the minimum score at all.
//
// Terms are put in one order for the whole call, rarest first (highest idf,
// then lowest id). A name's prefix is its terms in that order up to the
// point where the rest, its suffix, cannot reach the minimum against any
// vector; every pair that reaches it shares a prefix term, so a bucket only
// needs its members paired by the prefix terms they share. The lemma, and
// the float32 allowance the cut is made with, are in scoring/README.md
// ("Prefix filter", "Float32 rounding"). Large families of near-identical
// names share their common terms but rarely a rare one, so their prefixes
// (two or three rare terms at 0.85) pair few of the many members of their
// buckets.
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
#include <utility>
#include <vector>

#include "tfidf/tfidf_model.hpp"

namespace lowlevel {

// The most any vector's Euclidean norm may be for the prefix bound to hold;
// stored norms are 1 within float32 rounding, and prefix_keys checks each.
inline constexpr double kNormCap = 1.0 + 0x1p-10;

// One prefix term of a name: its rank, and a bound on the norm of the
// name's entries from that term on (itself included), rounded up: at two
// names' first common prefix term, the product of their rests bounds their
// dot product (scoring/README.md, "Rests").
struct PrefixTerm {
  std::uint32_t key = 0;
  float rest = 0.0f;
};

// Where two prefixes, ascending by key, first share a key: its place in
// each, or x.size() when they share none.
inline std::pair<std::size_t, std::size_t> first_common(std::span<const PrefixTerm> x,
                                                        std::span<const PrefixTerm> y) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < x.size() && j < y.size() && x[i].key != y[j].key) {
    if (x[i].key < y[j].key) {
      ++i;
    } else {
      ++j;
    }
  }
  if (j == y.size()) i = x.size();
  return {i, j};
}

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
// `model`. Empty when a vector's norm exceeds kNormCap, so that the bound
// would not be proven; the caller then pairs every bucket member.
// each_vector(i, vector), when given, sees every vector once as it is made
// (concurrently, from the pool's workers), so that other per-name summaries
// need no second vectorization.
using VectorVisitor = std::function<void(std::size_t, std::span<const SparseEntry>)>;
std::optional<PrefixKeys> prefix_keys(const TfIdfModel& model,
                                      std::span<const std::string_view> documents,
                                      std::size_t count, float min_score,
                                      const VectorVisitor& each_vector = {});

// The rank of every term id in the order above: a prefix term's key. The
// order depends only on the model, so two calls with models made from the
// same frequencies give every term the same rank.
std::vector<std::uint32_t> rarity_ranks(const TfIdfModel& model);

// prefix_keys with the ranks of rarity_ranks(model) already at hand.
std::optional<PrefixKeys> prefix_keys(const TfIdfModel& model, std::span<const std::uint32_t> rank,
                                      std::span<const std::string_view> documents,
                                      std::size_t count, float min_score,
                                      const VectorVisitor& each_vector = {});

}  // namespace lowlevel
