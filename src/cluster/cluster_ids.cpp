#include "cluster/cluster_ids.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/name_order.hpp"

namespace lowlevel {

namespace {

std::uint64_t name_prefix(std::string_view name) noexcept {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix = prefix << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return prefix;
}

}  // namespace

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
  // Sorting hundreds of thousands of records by name would chase a pointer
  // into the name arena at every comparison. Each record carries the first
  // eight bytes of its hub name, big-endian and zero-padded, which orders
  // like the bytes themselves; only records whose prefixes are equal read
  // the names. The record number settles the rest, as a stable sort would.
  struct SortKey {
    std::uint64_t prefix;
    std::uint32_t record;
  };
  std::vector<SortKey> keys(hubs.size());
  for (std::size_t r = 0; r < hubs.size(); ++r) {
    keys[r] = {name_prefix(unique_names[hubs[r]]), static_cast<std::uint32_t>(r)};
  }
  std::sort(keys.begin(), keys.end(), [&](const SortKey& x, const SortKey& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    const std::string_view a = unique_names[hubs[x.record]];
    const std::string_view b = unique_names[hubs[y.record]];
    if (name_less(a, b)) return true;
    if (name_less(b, a)) return false;
    return x.record < y.record;
  });
  std::vector<std::uint32_t> order(hubs.size());
  for (std::size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].record;
  std::vector<SortKey>().swap(keys);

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
