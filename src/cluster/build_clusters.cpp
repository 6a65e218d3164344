#include "cluster/build_clusters.hpp"

#include <utility>

#include "cluster/hub_split.hpp"
#include "common/errors.hpp"
#include "common/stop_token.hpp"

namespace lowlevel {

ClusterResult build_clusters_from_edges(std::size_t n, std::span<const Edge> edges,
                                        const NameArena& unique_names,
                                        const std::vector<std::uint32_t>& original_to_unique,
                                        std::uint64_t hub_radius_max,
                                        std::uint64_t diameter_check_min_size,
                                        const ParallelRunner& run) {
  require_invariant(unique_names.size() == n, "unique names and vertex count differ");
  if (n == 0) return empty_cluster_result(original_to_unique);

  ClusterRecords records(n);
  {
    // The graph is dropped before numbering so that its memory is back
    // before the result is built.
    const Components components = connected_components(n, edges);
    const Adjacency adjacency(n, edges);
    HubSplitter splitter(adjacency, unique_names, hub_radius_max, diameter_check_min_size);
    check_stop();
    for (std::uint32_t k = 0; k < components.count(); ++k) {
      // Millions of components, mostly single names: look at the stop
      // flag every few hundred of them.
      if (k % 256 == 0) check_stop();
      splitter.split(components.members_of(k), records);
    }
  }
  check_stop();
  return number_clusters(std::move(records), unique_names, original_to_unique, run);
}

}  // namespace lowlevel
