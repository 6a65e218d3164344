#include "cluster/build_clusters.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "cluster/hub_split.hpp"
#include "common/errors.hpp"
#include "common/scratch_shelf.hpp"
#include "parallel/stop_token.hpp"

namespace lowlevel {

namespace {

// Components per task of the splitting: enough that a task's bookkeeping
// is negligible, few enough that millions of components give the workers
// dozens of tasks.
constexpr std::size_t kComponentsPerRun = std::size_t{1} << 14;

// A splitter on a scratch shelf (which needs a movable item).
struct SplitterSlot {
  std::unique_ptr<HubSplitter> splitter;
};

}  // namespace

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
    check_stop();
    // Components are split in runs of fixed length, concurrently on `run`;
    // the runs' records are then appended in order, so the records are
    // those of splitting every component in turn. A splitter (and its
    // workspace, once a component needs one) serves one run at a time.
    const std::uint32_t count = components.count();
    const std::size_t runs = (std::size_t{count} + kComponentsPerRun - 1) / kComponentsPerRun;
    std::vector<ClusterRecords::Piece> pieces(runs, ClusterRecords::Piece(records));
    ScratchShelf<SplitterSlot> splitters;
    const StopToken* stop = current_stop_token();
    run_parallel(run, runs, [&](std::size_t r) {
      std::unique_ptr<SplitterSlot> slot = splitters.take([&] {
        return SplitterSlot{std::make_unique<HubSplitter>(adjacency, unique_names, hub_radius_max,
                                                          diameter_check_min_size)};
      });
      const std::size_t first = r * kComponentsPerRun;
      const std::size_t last = std::min<std::size_t>(count, first + kComponentsPerRun);
      for (std::size_t k = first; k < last; ++k) {
        // Mostly single names: look at the stop flag every few hundred.
        if (k % 256 == 0) throw_if_stopped(stop);
        slot->splitter->split(components.members_of(static_cast<std::uint32_t>(k)), pieces[r]);
      }
      splitters.give(std::move(slot));
    });
    records.append(pieces, run);
  }
  check_stop();
  return number_clusters(std::move(records), unique_names, original_to_unique, run);
}

}  // namespace lowlevel
