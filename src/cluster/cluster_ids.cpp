#include "cluster/cluster_ids.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "common/errors.hpp"
#include "common/indices.hpp"

namespace lowlevel {

ClusterRecords::ClusterRecords(std::size_t n) : record_of_(n, kNoIndex) {}

void ClusterRecords::emit(std::span<const std::uint32_t> members, std::uint32_t hub,
                          bool flagged) {
  require_invariant(hub < record_of_.size(), "cluster hub beyond the unique names");
  const auto record = static_cast<std::uint32_t>(hubs_.size());
  for (const std::uint32_t v : members) {
    require_invariant(v < record_of_.size(), "cluster member beyond the unique names");
    require_invariant(record_of_[v] == kNoIndex, "vertex emitted in two clusters");
    record_of_[v] = record;
  }
  hubs_.push_back(hub);
  flagged_.push_back(flagged ? 1 : 0);
}

ClusterResult number_clusters(ClusterRecords records, const NameArena& unique_names,
                              const std::vector<std::uint32_t>& original_to_unique) {
  const std::size_t n = records.record_of_.size();
  require_invariant(unique_names.size() == n, "unique names and clusters differ in size");
  for (const std::uint32_t r : records.record_of_) {
    require_invariant(r != kNoIndex, "vertex in no cluster");
  }

  const std::vector<std::uint32_t>& hubs = records.hubs_;
  std::vector<std::uint32_t> order(hubs.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return name_less(unique_names[hubs[x]], unique_names[hubs[y]]);
  });

  ClusterResult result;
  std::vector<std::uint32_t> id_of_record(hubs.size());
  std::size_t name_bytes = 0;
  for (const std::uint32_t r : order) name_bytes += unique_names[hubs[r]].size();
  result.cluster_names.reserve(order.size(), name_bytes);
  for (std::size_t id = 0; id < order.size(); ++id) {
    const std::uint32_t r = order[id];
    id_of_record[r] = static_cast<std::uint32_t>(id);
    result.cluster_names.push_back(unique_names[hubs[r]]);
    if (records.flagged_[r] != 0) {
      result.flagged_cluster_ids.push_back(static_cast<std::uint32_t>(id));
    }
  }

  // Turn the per-vertex record into the per-vertex id in place; each input
  // position then costs one lookup.
  std::vector<std::uint32_t>& cluster_of = records.record_of_;
  for (std::uint32_t& c : cluster_of) c = id_of_record[c];

  result.cluster_ids.resize(original_to_unique.size());
  for (std::size_t p = 0; p < original_to_unique.size(); ++p) {
    const std::uint32_t u = original_to_unique[p];
    if (u == kNoIndex) {
      result.cluster_ids[p] = kNoIndex;
    } else {
      require_invariant(u < n, "input position maps beyond the unique names");
      result.cluster_ids[p] = cluster_of[u];
    }
  }
  return result;
}

ClusterResult empty_cluster_result(const std::vector<std::uint32_t>& original_to_unique) {
  for (const std::uint32_t u : original_to_unique) {
    require_invariant(u == kNoIndex, "input position maps beyond the unique names");
  }
  ClusterResult result;
  result.cluster_ids.assign(original_to_unique.size(), kNoIndex);
  return result;
}

}  // namespace lowlevel
