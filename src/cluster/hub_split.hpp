// Hub splitting: turns one connected component of the threshold graph into
// one or more clusters, each built around a hub member.
//
// A component can be long and thin (a chain of names each close to the next
// while the ends share nothing). The component's hub is its member of highest
// degree in the whole graph, ties going to the smaller name in unsigned byte
// order (a proper prefix first). If the component has at least
// `diameter_check_min_size` members and some vertex lies more than
// `hub_radius_max` hops from the hub (hops counted in the whole graph), the
// members within the radius become one flagged cluster and the rest is cut
// into connected pieces, each handled the same way with flagged set; pieces
// are kept on a last-in, first-out stack, pushed in order of their smallest
// member. A component that passes as a whole is one unflagged cluster.
//
// Cost. The obvious procedure costs a whole-component search and a scan of
// every member for each piece, which is quadratic on a long chain whose names
// ascend along it. HubSplitter gives exactly the same clusters, in the same
// emission order, without that:
//  - the hub of a piece comes from the component's members sorted once into
//    hub order (degree, name, index), not from a scan of the piece;
//  - the check searches only to depth hub_radius_max, plus one look past it
//    to see whether anything lies farther, and resets only what it touched;
//  - the pieces are found by breadth-first searches from the far vertices
//    next to the removed ball, advanced in lock-step and merged when they
//    meet; once at most one group of searches is still running, the rest of
//    the far part is a single piece and is never walked.
// A chain is then split in linear time, a random tree in O(n log n). Each
// cut is still bounded by a walk of its far part, so no input is slower than
// the plain procedure (by more than the log factor of re-sorting moved
// pieces); the slowest inputs are large expander-like components, where the
// searches from around a small ball need about sqrt(size) steps to meet.
// Workspace: 20 bytes per vertex of the graph, allocated on the first
// component that can be split and reused for every later one.
//
// Ownership: HubSplitter keeps references to the adjacency and the names;
// both must outlive it. Thread-safety: a HubSplitter is used by one thread at
// a time; the free functions are reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "cluster/graph.hpp"
#include "common/name_arena.hpp"

namespace lowlevel {

// The member of highest degree, ties going to the smaller name; on equal
// degree and name the earlier member. O(members). Throws InternalError
// "pick_hub called with empty member list" for an empty list, and
// InternalError for a member beyond the adjacency or the names.
std::uint32_t pick_hub(std::span<const std::uint32_t> members, const Adjacency& adjacency,
                       const NameArena& unique_names);

// Receives the clusters of a component in emission order. `members` is
// ascending and only valid during the call.
class HubClusterSink {
 public:
  virtual void emit(std::span<const std::uint32_t> members, std::uint32_t hub, bool flagged) = 0;

 protected:
  ~HubClusterSink() = default;
};

class HubSplitter {
 public:
  // Throws InternalError if the names and the adjacency differ in size.
  HubSplitter(const Adjacency& adjacency, const NameArena& unique_names,
              std::uint64_t hub_radius_max, std::uint64_t diameter_check_min_size);
  ~HubSplitter();
  HubSplitter(const HubSplitter&) = delete;
  HubSplitter& operator=(const HubSplitter&) = delete;

  // Splits one member list (strictly ascending vertex indices; normally a
  // connected component, though any list gives the same result as the plain
  // procedure) and hands every cluster to `sink`. Throws InternalError for an
  // empty list (the pick_hub text), a list that is not strictly ascending or
  // a vertex beyond the graph.
  void split(std::span<const std::uint32_t> members, HubClusterSink& sink);

 private:
  // The search state of splitting a component (hub_split.cpp), allocated on
  // the first component that needs the diameter check and reused after.
  class Workspace;

  const Adjacency& adjacency_;
  const NameArena& names_;
  std::uint64_t hub_radius_max_;
  std::uint64_t diameter_check_min_size_;
  std::unique_ptr<Workspace> workspace_;
};

}  // namespace lowlevel
