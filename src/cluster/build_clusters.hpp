// The clustering stage of build_clusters, after scoring: from the kept
// pairs to cluster ids, canonical names and flags.
//
// Takes the threshold graph as an edge list over the n unique names (in the
// order the scorer returned the pairs; duplicates and both orientations are
// fine), finds its components, splits each around hubs and numbers the
// clusters by canonical name. With n = 0 it returns at once: every input
// position absent, no clusters.
//
// Cost: near-linear in n plus the number of edges for typical graphs (see
// HubSplitter for the exceptions); while it runs, about 50 bytes per unique
// name plus 8 bytes per edge, and 20 bytes per unique name for each worker
// that splits a component large enough to check, all released before it
// returns except the result.
//
// Components and adjacency lists are built on the calling thread; the
// splitting (in runs of components, each with a splitter of its own) and
// the numbering of the clusters (see cluster_ids.hpp) are spread over `run`
// when one is lent, with the same result; reentrant. Throws InternalError when the
// inputs are inconsistent (an edge or a position beyond the unique names,
// n different from the number of names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/cluster_ids.hpp"
#include "cluster/graph.hpp"
#include "common/name_arena.hpp"
#include "parallel/parallel_runner.hpp"

namespace lowlevel {

ClusterResult build_clusters_from_edges(std::size_t n, std::span<const Edge> edges,
                                        const NameArena& unique_names,
                                        const std::vector<std::uint32_t>& original_to_unique,
                                        std::uint64_t hub_radius_max,
                                        std::uint64_t diameter_check_min_size,
                                        const ParallelRunner& run = {});

}  // namespace lowlevel
