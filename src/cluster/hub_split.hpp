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

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

  // Splits one member list (strictly ascending vertex indices; normally a
  // connected component, though any list gives the same result as the plain
  // procedure) and hands every cluster to `sink`. Throws InternalError for an
  // empty list (the pick_hub text), a list that is not strictly ascending or
  // a vertex beyond the graph.
  void split(std::span<const std::uint32_t> members, HubClusterSink& sink);

 private:
  struct Item {
    std::vector<std::uint32_t> by_index;  // ascending members; stale entries skipped
    std::vector<std::uint32_t> by_rank;   // members in hub order; empty if never checked
    std::size_t index_pos = 0;            // entries before it are all stale
    std::size_t rank_pos = 0;
    std::uint32_t size = 0;               // live members
    bool flagged = false;
    bool maybe_disconnected = false;      // the caller's list, not a piece
  };
  struct Search {
    const std::uint32_t* next;  // unread neighbours of the vertex being expanded
    const std::uint32_t* end;
    std::uint32_t head;         // claimed vertices still to expand, a queue linked via link_
    std::uint32_t tail;
  };

  void split_checked(std::span<const std::uint32_t> members, HubClusterSink& sink);
  void process(std::uint32_t item, HubClusterSink& sink);
  std::uint32_t current_hub(std::uint32_t item);
  bool ball_reaches_beyond_radius(std::uint32_t hub);
  void emit_item(std::uint32_t item, std::uint32_t hub, bool flagged, HubClusterSink& sink);
  void cut_pieces(std::uint32_t item);
  void start_search(std::uint32_t seed);
  bool step_search(std::uint32_t search, std::uint32_t item);
  void race_searches(std::uint32_t item);
  void walk_all_pieces(std::uint32_t item);
  std::uint32_t group_of(std::uint32_t search);
  void join_groups(std::uint32_t a, std::uint32_t b);
  void collect_pieces(std::uint32_t item);

  const Adjacency& adjacency_;
  const NameArena& names_;
  std::uint64_t hub_radius_max_;
  std::uint64_t diameter_check_min_size_;

  // Per-vertex workspace; every entry is back at kNoIndex between items
  // (dist_, owner_) or between components (label_).
  std::vector<std::uint32_t> dist_;   // hops from the current hub, up to the radius
  std::vector<std::uint32_t> label_;  // item holding the vertex, kNoIndex once emitted
  std::vector<std::uint32_t> owner_;  // search that claimed the vertex while cutting
  std::vector<std::uint32_t> link_;   // next vertex in a search's queue
  std::vector<std::uint32_t> rank_;   // position in the component's hub order

  std::vector<Item> items_;
  std::vector<std::uint32_t> stack_;
  std::vector<std::uint32_t> queue_;
  std::vector<std::uint32_t> out_;
  std::vector<std::uint32_t> claimed_;
  std::vector<Search> searches_;
  std::vector<std::uint32_t> group_parent_;
  std::vector<std::uint32_t> group_active_;
  std::vector<std::uint32_t> active_;
  std::uint32_t unfinished_groups_ = 0;
  std::vector<std::uint32_t> piece_of_group_;
  std::vector<std::uint32_t> piece_offsets_;
  std::vector<std::uint32_t> piece_members_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order_;
  bool dirty_ = false;  // an exception left the workspace half-used
};

}  // namespace lowlevel
