#include "cluster/hub_split.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/name_order.hpp"

namespace lowlevel {

std::uint32_t pick_hub(std::span<const std::uint32_t> members, const Adjacency& adjacency,
                       const NameArena& unique_names) {
  if (members.empty()) throw InternalError("pick_hub called with empty member list");
  auto name_of = [&](std::uint32_t v) {
    require_invariant(v < unique_names.size(), "vertex index beyond the unique names");
    return unique_names[v];
  };
  std::uint32_t best = members[0];
  std::uint32_t best_degree = adjacency.degree(best);
  std::string_view best_name = name_of(best);
  for (std::size_t i = 1; i < members.size(); ++i) {
    const std::uint32_t v = members[i];
    const std::uint32_t degree = adjacency.degree(v);
    const std::string_view name = name_of(v);
    if (degree > best_degree || (degree == best_degree && name_less(name, best_name))) {
      best = v;
      best_degree = degree;
      best_name = name;
    }
  }
  return best;
}

class HubSplitter::Workspace {
 public:
  Workspace(const Adjacency& adjacency, const NameArena& unique_names, std::uint64_t hub_radius_max,
            std::uint64_t diameter_check_min_size)
      : adjacency_(adjacency),
        names_(unique_names),
        hub_radius_max_(hub_radius_max),
        diameter_check_min_size_(diameter_check_min_size) {}

  void split_checked(std::span<const std::uint32_t> members, HubClusterSink& sink);

 private:
  struct Item {
    std::vector<std::uint32_t> by_index;  // ascending members; stale entries skipped
    std::vector<std::uint32_t> by_rank;   // members in hub order; empty if never checked
    std::size_t index_pos = 0;            // entries before it are all stale
    std::size_t rank_pos = 0;
    std::uint32_t size = 0;  // live members
    bool flagged = false;
    bool maybe_disconnected = false;  // the caller's list, not a piece
  };
  struct Search {
    const std::uint32_t* next;  // unread neighbours of the vertex being expanded
    const std::uint32_t* end;
    std::uint32_t head;  // claimed vertices still to expand, a queue linked via link_
    std::uint32_t tail;
  };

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

HubSplitter::~HubSplitter() = default;

HubSplitter::HubSplitter(const Adjacency& adjacency, const NameArena& unique_names,
                         std::uint64_t hub_radius_max, std::uint64_t diameter_check_min_size)
    : adjacency_(adjacency),
      names_(unique_names),
      hub_radius_max_(hub_radius_max),
      diameter_check_min_size_(diameter_check_min_size) {
  require_invariant(unique_names.size() == adjacency.size(),
                    "unique names and adjacency lists differ in size");
}

void HubSplitter::split(std::span<const std::uint32_t> members, HubClusterSink& sink) {
  if (members.empty()) throw InternalError("pick_hub called with empty member list");
  const std::uint32_t n = adjacency_.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    require_invariant(members[i] < n, "vertex index beyond the adjacency lists");
    require_invariant(i == 0 || members[i - 1] < members[i],
                      "member list is not strictly ascending");
  }
  // A vertex lies at most n-1 hops from anything in its component, so such a
  // radius always passes; below it the radius fits 32 bits and radius+1
  // cannot overflow. An isolated vertex passes at distance 0. These cover
  // the millions of small components without touching the workspace.
  const bool unchecked = members.size() < diameter_check_min_size_;
  const bool always_passes = hub_radius_max_ >= std::uint64_t{n} - 1 ||
                             (members.size() == 1 && adjacency_.degree(members[0]) == 0);
  if (unchecked || always_passes) {
    sink.emit(members, pick_hub(members, adjacency_, names_), false);
    return;
  }
  if (!workspace_) {
    workspace_ =
        std::make_unique<Workspace>(adjacency_, names_, hub_radius_max_, diameter_check_min_size_);
  }
  workspace_->split_checked(members, sink);
}

void HubSplitter::Workspace::split_checked(std::span<const std::uint32_t> members,
                                           HubClusterSink& sink) {
  const std::size_t n = adjacency_.size();
  if (dist_.size() != n || dirty_) {
    dist_.assign(n, kNoIndex);
    label_.assign(n, kNoIndex);
    owner_.assign(n, kNoIndex);
    link_.assign(n, kNoIndex);
    rank_.assign(n, 0);
  }
  dirty_ = true;
  items_.clear();
  stack_.clear();

  // One sort of the component into hub order replaces a pick_hub scan per
  // piece: the hub of any subset is its member of smallest rank. Ties on
  // degree and name fall to the smaller index, as pick_hub keeps the earlier
  // member of an ascending list.
  Item root;
  root.by_index.assign(members.begin(), members.end());
  root.by_rank = root.by_index;
  std::sort(root.by_rank.begin(), root.by_rank.end(), [this](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t dx = adjacency_.degree(x);
    const std::uint32_t dy = adjacency_.degree(y);
    if (dx != dy) return dx > dy;
    const std::string_view nx = names_[x];
    const std::string_view ny = names_[y];
    if (name_less(nx, ny)) return true;
    if (name_less(ny, nx)) return false;
    return x < y;
  });
  for (std::size_t i = 0; i < root.by_rank.size(); ++i) {
    rank_[root.by_rank[i]] = static_cast<std::uint32_t>(i);
  }
  root.size = static_cast<std::uint32_t>(members.size());
  root.maybe_disconnected = true;
  for (const std::uint32_t v : members) label_[v] = 0;
  items_.push_back(std::move(root));

  stack_.push_back(0);
  while (!stack_.empty()) {
    const std::uint32_t item = stack_.back();
    stack_.pop_back();
    process(item, sink);
  }
  items_.clear();
  dirty_ = false;
}

void HubSplitter::Workspace::process(std::uint32_t item, HubClusterSink& sink) {
  const std::uint32_t hub = current_hub(item);
  if (items_[item].size < diameter_check_min_size_) {
    emit_item(item, hub, items_[item].flagged, sink);
    return;
  }
  const bool beyond = ball_reaches_beyond_radius(hub);
  out_.clear();
  if (beyond) {
    for (const std::uint32_t v : queue_) {
      if (label_[v] == item) out_.push_back(v);
    }
  }
  // Only the ball was written, so only the ball is reset: a whole-graph
  // reset per check would make many small checks quadratic in n.
  for (const std::uint32_t v : queue_) dist_[v] = kNoIndex;

  if (!beyond) {
    emit_item(item, hub, items_[item].flagged, sink);
    return;
  }
  if (out_.size() == items_[item].size) {
    // Every member is near although the component reaches farther: only a
    // piece can get here, since distances run through the whole graph.
    emit_item(item, hub, true, sink);
    return;
  }
  std::sort(out_.begin(), out_.end());
  for (const std::uint32_t v : out_) label_[v] = kNoIndex;
  items_[item].size -= static_cast<std::uint32_t>(out_.size());
  sink.emit(out_, hub, true);
  cut_pieces(item);
}

std::uint32_t HubSplitter::Workspace::current_hub(std::uint32_t item) {
  Item& it = items_[item];
  if (!it.by_rank.empty()) {
    // Entries only ever go stale, so the cursor never moves back and the
    // skipping costs O(1) amortised per entry.
    while (it.rank_pos < it.by_rank.size() && label_[it.by_rank[it.rank_pos]] != item) {
      ++it.rank_pos;
    }
    require_invariant(it.rank_pos < it.by_rank.size(), "work item without live members");
    return it.by_rank[it.rank_pos];
  }
  std::uint32_t best = kNoIndex;
  for (std::size_t i = it.index_pos; i < it.by_index.size(); ++i) {
    const std::uint32_t v = it.by_index[i];
    if (label_[v] == item && (best == kNoIndex || rank_[v] < rank_[best])) best = v;
  }
  require_invariant(best != kNoIndex, "work item without live members");
  return best;
}

bool HubSplitter::Workspace::ball_reaches_beyond_radius(std::uint32_t hub) {
  // The split needs the members within the radius and whether anything lies
  // one hop farther; expanding beyond that depth could not change either,
  // and on a long chain it would turn every check into a full walk.
  const auto radius = static_cast<std::uint32_t>(hub_radius_max_);
  queue_.clear();
  queue_.push_back(hub);
  dist_[hub] = 0;
  for (std::size_t head = 0; head < queue_.size(); ++head) {
    const std::uint32_t u = queue_[head];
    const std::uint32_t du = dist_[u];
    const std::span<const std::uint32_t> neighbours = adjacency_.neighbours(u);
    if (du < radius) {
      for (const std::uint32_t w : neighbours) {
        if (dist_[w] == kNoIndex) {
          dist_[w] = du + 1;
          queue_.push_back(w);
        }
      }
    } else {
      // In breadth-first order everything within the radius is queued
      // before the first vertex at the radius is taken, so an unreached
      // neighbour here is exactly one hop beyond it.
      for (const std::uint32_t w : neighbours) {
        if (dist_[w] == kNoIndex) return true;
      }
    }
  }
  return false;
}

void HubSplitter::Workspace::emit_item(std::uint32_t item, std::uint32_t hub, bool flagged,
                                       HubClusterSink& sink) {
  Item& it = items_[item];
  out_.clear();
  for (std::size_t i = it.index_pos; i < it.by_index.size(); ++i) {
    const std::uint32_t v = it.by_index[i];
    if (label_[v] == item) {
      out_.push_back(v);
      label_[v] = kNoIndex;
    }
  }
  require_invariant(out_.size() == it.size, "work item size out of step with its members");
  it = Item{};
  sink.emit(out_, hub, flagged);
}

void HubSplitter::Workspace::cut_pieces(std::uint32_t item) {
  searches_.clear();
  group_parent_.clear();
  group_active_.clear();
  active_.clear();
  claimed_.clear();
  if (items_[item].maybe_disconnected) {
    items_[item].maybe_disconnected = false;
    walk_all_pieces(item);
  } else {
    // The item was connected, so every piece touches the removed ball and
    // contains one of these seeds.
    for (const std::uint32_t v : out_) {
      for (const std::uint32_t w : adjacency_.neighbours(v)) {
        if (label_[w] == item && owner_[w] == kNoIndex) start_search(w);
      }
    }
    require_invariant(!searches_.empty(), "far part without a vertex next to the hub's ball");
    race_searches(item);
  }
  collect_pieces(item);
}

void HubSplitter::Workspace::start_search(std::uint32_t seed) {
  const auto id = static_cast<std::uint32_t>(searches_.size());
  owner_[seed] = id;
  claimed_.push_back(seed);
  const std::span<const std::uint32_t> neighbours = adjacency_.neighbours(seed);
  searches_.push_back(
      Search{neighbours.data(), neighbours.data() + neighbours.size(), kNoIndex, kNoIndex});
  group_parent_.push_back(id);
  group_active_.push_back(1);
  active_.push_back(id);
}

void HubSplitter::Workspace::race_searches(std::uint32_t item) {
  // The searches advance one neighbour each per round. Searches that meet
  // are merged into one group; once at most one group is still running, all
  // the finished groups are whole pieces and whatever is left of the item is
  // a single piece (every piece holds a seed, and the seeds left over all
  // belong to one connected group). The piece that keeps most vertices is
  // therefore never walked, which is what keeps a long chain linear overall.
  // The searches are breadth-first because seeds around the same ball tend
  // to be joined close to it; a depth-first search would wander off along
  // the piece before meeting its neighbour.
  unfinished_groups_ = static_cast<std::uint32_t>(searches_.size());
  while (unfinished_groups_ > 1 && !active_.empty()) {
    std::size_t keep = 0;
    for (std::size_t a = 0; a < active_.size(); ++a) {
      const std::uint32_t s = active_[a];
      if (unfinished_groups_ <= 1 || step_search(s, item)) {
        active_[keep++] = s;
        continue;
      }
      const std::uint32_t g = group_of(s);
      if (--group_active_[g] == 0) --unfinished_groups_;
    }
    active_.resize(keep);
  }
}

bool HubSplitter::Workspace::step_search(std::uint32_t search, std::uint32_t item) {
  Search& s = searches_[search];
  if (s.next == s.end) {
    if (s.head == kNoIndex) return false;
    const std::uint32_t v = s.head;
    s.head = link_[v];
    const std::span<const std::uint32_t> neighbours = adjacency_.neighbours(v);
    s.next = neighbours.data();
    s.end = neighbours.data() + neighbours.size();
    return true;
  }
  const std::uint32_t w = *s.next++;
  if (label_[w] != item) return true;
  const std::uint32_t owner = owner_[w];
  if (owner == kNoIndex) {
    owner_[w] = search;
    claimed_.push_back(w);
    link_[w] = kNoIndex;
    if (s.head == kNoIndex) {
      s.head = w;
    } else {
      link_[s.tail] = w;
    }
    s.tail = w;
    return true;
  }
  const std::uint32_t mine = group_of(search);
  const std::uint32_t theirs = group_of(owner);
  if (mine != theirs) join_groups(mine, theirs);
  return true;
}

std::uint32_t HubSplitter::Workspace::group_of(std::uint32_t search) {
  while (group_parent_[search] != search) {
    group_parent_[search] = group_parent_[group_parent_[search]];
    search = group_parent_[search];
  }
  return search;
}

void HubSplitter::Workspace::join_groups(std::uint32_t a, std::uint32_t b) {
  const auto running_before =
      static_cast<std::uint32_t>((group_active_[a] > 0 ? 1 : 0) + (group_active_[b] > 0 ? 1 : 0));
  group_parent_[b] = a;
  group_active_[a] += group_active_[b];
  group_active_[b] = 0;
  unfinished_groups_ -= running_before - static_cast<std::uint32_t>(group_active_[a] > 0);
}

void HubSplitter::Workspace::walk_all_pieces(std::uint32_t item) {
  // The caller's list need not be connected, so a piece may not touch the
  // ball: walk every far member instead. This happens once per component.
  const Item& it = items_[item];
  for (std::size_t i = it.index_pos; i < it.by_index.size(); ++i) {
    const std::uint32_t seed = it.by_index[i];
    if (label_[seed] != item || owner_[seed] != kNoIndex) continue;
    const auto id = static_cast<std::uint32_t>(searches_.size());
    searches_.push_back(Search{nullptr, nullptr, kNoIndex, kNoIndex});
    group_parent_.push_back(id);
    group_active_.push_back(0);
    owner_[seed] = id;
    claimed_.push_back(seed);
    for (std::size_t next = claimed_.size() - 1; next < claimed_.size(); ++next) {
      for (const std::uint32_t w : adjacency_.neighbours(claimed_[next])) {
        if (label_[w] == item && owner_[w] == kNoIndex) {
          owner_[w] = id;
          claimed_.push_back(w);
        }
      }
    }
  }
  unfinished_groups_ = 0;
}

void HubSplitter::Workspace::collect_pieces(std::uint32_t item) {
  // Bucket the claimed vertices of every finished group into flat piece
  // lists; vertices of a group still running stay in the item.
  piece_of_group_.assign(searches_.size(), kNoIndex);
  piece_offsets_.assign(1, 0);
  std::uint32_t pieces = 0;
  for (const std::uint32_t v : claimed_) {
    const std::uint32_t g = group_of(owner_[v]);
    if (group_active_[g] != 0) continue;
    if (piece_of_group_[g] == kNoIndex) {
      piece_of_group_[g] = pieces++;
      piece_offsets_.push_back(0);
    }
    ++piece_offsets_[piece_of_group_[g] + 1];
  }
  for (std::uint32_t p = 0; p < pieces; ++p) piece_offsets_[p + 1] += piece_offsets_[p];
  piece_members_.resize(piece_offsets_[pieces]);
  for (const std::uint32_t v : claimed_) {
    const std::uint32_t g = group_of(owner_[v]);
    if (group_active_[g] == 0) piece_members_[piece_offsets_[piece_of_group_[g]]++] = v;
  }
  for (std::uint32_t p = pieces; p > 0; --p) piece_offsets_[p] = piece_offsets_[p - 1];
  piece_offsets_[0] = 0;
  for (const std::uint32_t v : claimed_) owner_[v] = kNoIndex;

  // With every group finished, the largest piece stays in the item so that
  // only smaller pieces are copied and re-sorted: a vertex then changes item
  // O(log n) times at most.
  std::uint32_t keep = kNoIndex;
  if (unfinished_groups_ == 0) {
    std::uint32_t largest = 0;
    for (std::uint32_t p = 0; p < pieces; ++p) {
      const std::uint32_t size = piece_offsets_[p + 1] - piece_offsets_[p];
      if (size > largest) {
        largest = size;
        keep = p;
      }
    }
  }

  items_[item].flagged = true;
  order_.clear();
  for (std::uint32_t p = 0; p < pieces; ++p) {
    if (p == keep) continue;
    Item piece;
    piece.by_index.assign(piece_members_.begin() + piece_offsets_[p],
                          piece_members_.begin() + piece_offsets_[p + 1]);
    std::sort(piece.by_index.begin(), piece.by_index.end());
    piece.size = static_cast<std::uint32_t>(piece.by_index.size());
    piece.flagged = true;
    if (piece.size >= diameter_check_min_size_) {
      piece.by_rank = piece.by_index;
      std::sort(piece.by_rank.begin(), piece.by_rank.end(),
                [this](std::uint32_t x, std::uint32_t y) { return rank_[x] < rank_[y]; });
    }
    const auto id = static_cast<std::uint32_t>(items_.size());
    for (const std::uint32_t v : piece.by_index) label_[v] = id;
    items_[item].size -= piece.size;
    order_.emplace_back(piece.by_index.front(), id);
    items_.push_back(std::move(piece));
  }

  Item& rest = items_[item];
  require_invariant(rest.size > 0, "far part lost while cutting pieces");
  while (rest.index_pos < rest.by_index.size() && label_[rest.by_index[rest.index_pos]] != item) {
    ++rest.index_pos;
  }
  require_invariant(rest.index_pos < rest.by_index.size(), "work item without live members");
  order_.emplace_back(rest.by_index[rest.index_pos], item);

  // Pieces go on the stack in order of their smallest member, so the piece
  // with the largest smallest member is processed next.
  std::sort(order_.begin(), order_.end());
  for (const auto& entry : order_) stack_.push_back(entry.second);
}

}  // namespace lowlevel
