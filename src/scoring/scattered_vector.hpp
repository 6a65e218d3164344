// ScatteredVector: the scoring side of TF-IDF vectors. One vector is spread
// over a dense array so that it can be scored against many others cheaply,
// exactly (dot) or as an upper bound for ruling pairs out (rough_dot).
//
// Ownership: a ScatteredVector owns its dense array; load() copies the
// weights, so the loaded vector need not outlive it. Cost and thread-safety
// are given with the class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tfidf/tfidf_model.hpp"

namespace lowlevel {

// One vector spread over a dense array indexed by term id, for scoring it
// against many others: dot(y) walks y alone instead of merging two lists,
// with no branch per entry. Terms the loaded vector lacks read as 0, and
// adding a +0.0 product to a sum that starts at +0.0 and only grows changes
// nothing, so dot(y) equals sparse_dot_views(loaded, y) bit for bit.
//
// Cost: vocabulary_size floats, zeroed once; load() and clearing touch only
// the loaded vector's entries. Not thread-safe: one per worker.
class ScatteredVector {
 public:
  explicit ScatteredVector(std::size_t vocabulary_size) : dense_(vocabulary_size, 0.0f) {}

  void load(std::span<const SparseEntry> x) {
    for (const std::uint32_t id : loaded_ids_) dense_[id] = 0.0f;
    loaded_ids_.clear();
    for (const SparseEntry& e : x) {
      dense_[e.id] = e.weight;
      loaded_ids_.push_back(e.id);
    }
  }

  float dot(std::span<const SparseEntry> y) const noexcept {
    float s = 0.0f;
    for (const SparseEntry& e : y) s = s + dense_[e.id] * e.weight;
    return s;
  }

  // The same products summed in four interleaved partial sums. One sum in
  // order waits for each addition before the next; four do not, so this is
  // several times faster, but only close to dot(y), not equal to it: for
  // ruling pairs out only, through may_reach (scoring/rounding_allowance.hpp),
  // whose allowance covers the gap (scoring/README.md, "Rough sums").
  float rough_dot(std::span<const SparseEntry> y) const noexcept {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    const std::size_t m = y.size();
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
      s0 = s0 + dense_[y[i].id] * y[i].weight;
      s1 = s1 + dense_[y[i + 1].id] * y[i + 1].weight;
      s2 = s2 + dense_[y[i + 2].id] * y[i + 2].weight;
      s3 = s3 + dense_[y[i + 3].id] * y[i + 3].weight;
    }
    for (; i < m; ++i) s0 = s0 + dense_[y[i].id] * y[i].weight;
    return (s0 + s1) + (s2 + s3);
  }

 private:
  std::vector<float> dense_;
  std::vector<std::uint32_t> loaded_ids_;
};

}  // namespace lowlevel
