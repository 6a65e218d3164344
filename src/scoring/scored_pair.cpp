#include "scoring/scored_pair.hpp"

#include <algorithm>
#include <utility>

#include "parallel/worker_pool.hpp"

namespace lowlevel {

// Neighbours are merged pairwise until one list is left, so every pair is
// moved a logarithmic number of times, and the merges of one pass run side
// by side.
std::vector<ScoredPair> merge_sorted_pairs(std::vector<std::vector<ScoredPair>> parts) {
  if (parts.empty()) return {};
  while (parts.size() > 1) {
    std::vector<std::vector<ScoredPair>> merged((parts.size() + 1) / 2);
    parallel_for(merged.size(), [&](std::size_t i) {
      if (2 * i + 1 == parts.size()) {
        merged[i] = std::move(parts[2 * i]);
        return;
      }
      const auto& x = parts[2 * i];
      const auto& y = parts[2 * i + 1];
      merged[i].resize(x.size() + y.size());
      std::merge(x.begin(), x.end(), y.begin(), y.end(), merged[i].begin(), pair_less);
      std::vector<ScoredPair>().swap(parts[2 * i]);
      std::vector<ScoredPair>().swap(parts[2 * i + 1]);
    });
    parts = std::move(merged);
  }
  return std::move(parts.front());
}

}  // namespace lowlevel
