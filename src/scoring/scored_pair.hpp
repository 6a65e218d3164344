// ScoredPair, the result record of both scoring operations, and the merge
// that joins per-slice lists of them.
//
// Scoring runs in slices on the workers; each slice sorts what it keeps,
// and the sorted slices are merged into one list ascending by (a, b), the
// order of sorting every candidate at once, whatever the thread count.
//
// Cost: merge_sorted_pairs moves every pair once per pass, and the number
// of passes is the logarithm of the number of lists; the passes run on the
// current pool. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <vector>

namespace lowlevel {

struct ScoredPair {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  float score = 0.0f;
};

inline bool pair_less(const ScoredPair& p, const ScoredPair& q) noexcept {
  return p.a != q.a ? p.a < q.a : p.b < q.b;
}

// Merges lists that are each ascending by (a, b) into one ascending list.
// The lists are consumed.
std::vector<ScoredPair> merge_sorted_pairs(std::vector<std::vector<ScoredPair>> parts);

}  // namespace lowlevel
