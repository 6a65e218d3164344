// Clustering: components, adjacency, hub splitting and cluster numbering.
//
// The reference below is the plain procedure, written for clarity only: a
// whole-graph breadth-first search with a fresh distance array for every
// check, std::set for the far members and the visited set, std::string names
// compared through unsigned char. The engine's version is compared with it
// on random graphs and parameters; the named cases are worked out by hand.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "cluster/build_clusters.hpp"
#include "cluster/cluster_ids.hpp"
#include "cluster/graph.hpp"
#include "cluster/hub_split.hpp"
#include "cluster/union_find.hpp"
#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/name_arena.hpp"

namespace {

using lowlevel::Edge;
using lowlevel::kNoIndex;
using Names = std::vector<std::string>;
using U32s = std::vector<std::uint32_t>;

constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

// One cluster as HubSplitter emits it.
struct HubCluster {
  std::vector<std::uint32_t> members;  // ascending, never empty
  std::uint32_t hub;                   // one of the members
  bool flagged;                        // carved out of a component that was split
};

class CollectingSink final : public lowlevel::HubClusterSink {
 public:
  explicit CollectingSink(std::vector<HubCluster>& out) : out_(out) {}

  void emit(std::span<const std::uint32_t> members, std::uint32_t hub, bool flagged) override {
    out_.push_back(
        HubCluster{std::vector<std::uint32_t>(members.begin(), members.end()), hub, flagged});
  }

 private:
  std::vector<HubCluster>& out_;
};

// The engine's hub splitting of one member list, collected.
std::vector<HubCluster> split_component(std::span<const std::uint32_t> members,
                                        const lowlevel::Adjacency& adjacency,
                                        const lowlevel::NameArena& unique_names,
                                        std::uint64_t hub_radius_max,
                                        std::uint64_t diameter_check_min_size) {
  std::vector<HubCluster> out;
  CollectingSink sink(out);
  lowlevel::HubSplitter splitter(adjacency, unique_names, hub_radius_max, diameter_check_min_size);
  splitter.split(members, sink);
  return out;
}

// ---------------------------------------------------------------- reference

bool ref_name_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

struct RefGraph {
  std::vector<U32s> adj;  // sorted, distinct
};

RefGraph ref_graph(std::size_t n, const std::vector<Edge>& edges) {
  std::vector<std::set<std::uint32_t>> sets(n);
  for (const Edge& e : edges) {
    sets[e.a].insert(e.b);
    sets[e.b].insert(e.a);
  }
  RefGraph g;
  for (const auto& s : sets) g.adj.emplace_back(s.begin(), s.end());
  return g;
}

struct RefComponents {
  U32s label;
  std::vector<U32s> members;
};

RefComponents ref_components(std::size_t n, const std::vector<Edge>& edges) {
  U32s parent(n);
  std::vector<int> rank(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) parent[i] = i;
  auto find = [&](std::uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (const Edge& e : edges) {
    const std::uint32_t ra = find(e.a), rb = find(e.b);
    if (ra == rb) continue;
    if (rank[ra] < rank[rb]) {
      parent[ra] = rb;
    } else {
      parent[rb] = ra;
      if (rank[ra] == rank[rb]) ++rank[ra];
    }
  }
  U32s roots(n);
  for (std::uint32_t i = 0; i < n; ++i) roots[i] = find(i);
  std::set<std::uint32_t> distinct(roots.begin(), roots.end());
  U32s sorted(distinct.begin(), distinct.end());
  RefComponents c;
  c.members.resize(sorted.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::uint32_t>(
        std::lower_bound(sorted.begin(), sorted.end(), roots[i]) - sorted.begin());
    c.label.push_back(k);
    c.members[k].push_back(i);
  }
  return c;
}

std::uint32_t ref_pick_hub(const U32s& members, const RefGraph& g, const Names& names) {
  std::uint32_t best = members.at(0);
  for (std::size_t i = 1; i < members.size(); ++i) {
    const std::uint32_t v = members[i];
    if (g.adj[v].size() > g.adj[best].size() ||
        (g.adj[v].size() == g.adj[best].size() && ref_name_less(names[v], names[best]))) {
      best = v;
    }
  }
  return best;
}

std::vector<std::int32_t> ref_hop_distances(std::uint32_t hub, const RefGraph& g) {
  std::vector<std::int32_t> dist(g.adj.size(), -1);
  std::deque<std::uint32_t> queue{hub};
  dist[hub] = 0;
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    for (const std::uint32_t v : g.adj[u]) {
      if (dist[v] == -1) {
        dist[v] = dist[u] + 1;
        queue.push_back(v);
      }
    }
  }
  return dist;
}

struct RefCluster {
  U32s members;
  std::uint32_t hub;
  bool flagged;
  bool operator==(const RefCluster&) const = default;
};

std::vector<RefCluster> ref_split(const U32s& component, const RefGraph& g, const Names& names,
                                  std::uint64_t radius, std::uint64_t min_size) {
  std::vector<RefCluster> out;
  std::vector<std::pair<U32s, bool>> stack{{component, false}};
  while (!stack.empty()) {
    auto [m, f] = stack.back();
    stack.pop_back();
    const std::uint32_t h = ref_pick_hub(m, g, names);
    if (m.size() < min_size) {
      out.push_back({m, h, f});
      continue;
    }
    const auto dist = ref_hop_distances(h, g);
    const std::int32_t d_max = *std::max_element(dist.begin(), dist.end());
    if (static_cast<std::uint64_t>(d_max) <= radius) {
      out.push_back({m, h, f});
      continue;
    }
    U32s near, far;
    for (const std::uint32_t v : m) {
      if (dist[v] >= 0 && static_cast<std::uint64_t>(dist[v]) <= radius) {
        near.push_back(v);
      } else {
        far.push_back(v);
      }
    }
    if (far.empty() || near.empty()) {
      out.push_back({m, h, true});
      continue;
    }
    out.push_back({near, h, true});
    const std::set<std::uint32_t> far_set(far.begin(), far.end());
    std::set<std::uint32_t> visited;
    U32s sorted_far = far;
    std::sort(sorted_far.begin(), sorted_far.end());
    std::vector<U32s> pieces;
    for (const std::uint32_t s : sorted_far) {
      if (visited.count(s)) continue;
      visited.insert(s);
      std::deque<std::uint32_t> queue{s};
      U32s piece;
      while (!queue.empty()) {
        const std::uint32_t u = queue.front();
        queue.pop_front();
        piece.push_back(u);
        for (const std::uint32_t v : g.adj[u]) {
          if (far_set.count(v) && !visited.count(v)) {
            visited.insert(v);
            queue.push_back(v);
          }
        }
      }
      std::sort(piece.begin(), piece.end());
      pieces.push_back(piece);
    }
    for (const auto& p : pieces) stack.push_back({p, true});
  }
  return out;
}

struct RefResult {
  U32s ids;
  Names canonical;  // per cluster id
  U32s flagged;
};

RefResult ref_build(std::size_t n, const std::vector<Edge>& edges, const Names& names,
                    const U32s& original_to_unique, std::uint64_t radius, std::uint64_t min_size) {
  RefResult r;
  if (n == 0) {
    r.ids.assign(original_to_unique.size(), kNoIndex);
    return r;
  }
  const RefGraph g = ref_graph(n, edges);
  const RefComponents comps = ref_components(n, edges);
  struct Record {
    U32s members;
    std::string name;
    bool flagged;
  };
  std::vector<Record> records;
  for (const U32s& m : comps.members) {
    for (const RefCluster& c : ref_split(m, g, names, radius, min_size)) {
      records.push_back({c.members, names[c.hub], c.flagged});
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& x, const Record& y) { return ref_name_less(x.name, y.name); });
  U32s cluster_of(n, kNoIndex);
  for (std::uint32_t id = 0; id < records.size(); ++id) {
    for (const std::uint32_t v : records[id].members) cluster_of[v] = id;
    if (records[id].flagged) r.flagged.push_back(id);
    r.canonical.push_back(records[id].name);
  }
  for (const std::uint32_t u : original_to_unique) {
    r.ids.push_back(u == kNoIndex ? kNoIndex : cluster_of[u]);
  }
  return r;
}

// ---------------------------------------------------------------- helpers

lowlevel::NameArena arena_of(const Names& names) {
  lowlevel::NameArena a;
  for (const auto& s : names) a.push_back(s);
  return a;
}

Names names_of(const lowlevel::NameArena& a) {
  Names out;
  for (std::size_t i = 0; i < a.size(); ++i) out.emplace_back(a[i]);
  return out;
}

U32s identity(std::size_t n) {
  U32s out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

std::vector<RefCluster> engine_split(const U32s& members, const std::vector<Edge>& edges,
                                     const Names& names, std::uint64_t radius,
                                     std::uint64_t min_size) {
  const lowlevel::Adjacency adj(names.size(), edges);
  const lowlevel::NameArena arena = arena_of(names);
  std::vector<RefCluster> out;
  for (auto& c : split_component(members, adj, arena, radius, min_size)) {
    out.push_back({c.members, c.hub, c.flagged});
  }
  return out;
}

// Distinct names over a small alphabet with bytes on both sides of 0x80, so
// that proper prefixes and signed/unsigned confusions both occur.
Names random_names(std::size_t n, std::mt19937_64& rng) {
  static const char kAlphabet[] = {'a', 'b', ' ', '\x7f', '\x80', '\xff'};
  std::set<std::string> seen;
  Names out;
  std::size_t max_len = 3;
  while (out.size() < n) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = kAlphabet[rng() % sizeof(kAlphabet)];
    if (seen.insert(s).second) {
      out.push_back(s);
    } else if (rng() % 8 == 0) {
      ++max_len;
    }
  }
  return out;
}

Names padded_names(std::size_t n, bool descending) {
  Names out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s = std::to_string(descending ? n - 1 - i : i);
    out.push_back(std::string(7 - s.size(), '0') + s);
  }
  return out;
}

// A random graph of one of several shapes; may contain duplicate edges,
// both orientations and the odd self-loop.
std::vector<Edge> random_edges(std::size_t n, std::mt19937_64& rng) {
  std::vector<Edge> edges;
  auto pick = [&]() { return static_cast<std::uint32_t>(rng() % n); };
  U32s perm = identity(n);
  std::shuffle(perm.begin(), perm.end(), rng);
  switch (rng() % 6) {
    case 0:  // sparse
      for (std::size_t i = 0, m = rng() % (2 * n + 1); i < m; ++i) {
        edges.push_back({pick(), pick()});
      }
      break;
    case 1:  // paths in shuffled order
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (rng() % 10 != 0) edges.push_back({perm[i], perm[i + 1]});
      }
      break;
    case 2:  // stars, sometimes with a tail
      for (std::size_t i = 1; i < n; ++i) {
        edges.push_back({perm[rng() % 3 == 0 ? i - 1 : 0], perm[i]});
      }
      break;
    case 3:  // dense blob plus isolated vertices
      for (std::uint32_t a = 0; a < std::min<std::size_t>(n, 12); ++a) {
        for (std::uint32_t b = a + 1; b < std::min<std::size_t>(n, 12); ++b) {
          if (rng() % 2) edges.push_back({perm[a], perm[b]});
        }
      }
      break;
    case 4:  // random tree
      for (std::size_t i = 1; i < n; ++i) edges.push_back({perm[rng() % i], perm[i]});
      break;
    default:  // grid-like strip
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && (i + 1) % 3 != 0) edges.push_back({perm[i], perm[i + 1]});
        if (i + 3 < n) edges.push_back({perm[i], perm[i + 3]});
      }
  }
  const std::size_t plain = edges.size();
  for (std::size_t i = 0; i < plain; ++i) {
    if (rng() % 8 == 0) edges.push_back({edges[i].b, edges[i].a});
    if (rng() % 16 == 0) edges.push_back(edges[i]);
  }
  if (rng() % 10 == 0) {
    const std::uint32_t v = pick();
    edges.push_back({v, v});
  }
  std::shuffle(edges.begin(), edges.end(), rng);
  return edges;
}

std::uint64_t random_radius(std::mt19937_64& rng) {
  static const std::uint64_t kOdd[] = {kHuge, kHuge - 1, std::uint64_t{1} << 32,
                                       (std::uint64_t{1} << 31) - 1};
  return rng() % 6 == 0 ? kOdd[rng() % 4] : rng() % 5;
}

void check_against_reference(std::size_t n, const std::vector<Edge>& edges, const Names& names,
                             const U32s& original_to_unique, std::uint64_t radius,
                             std::uint64_t min_size) {
  const lowlevel::NameArena arena = arena_of(names);
  const lowlevel::ClusterResult got =
      lowlevel::build_clusters_from_edges(n, edges, arena, original_to_unique, radius, min_size);
  const RefResult want = ref_build(n, edges, names, original_to_unique, radius, min_size);
  CHECK(got.cluster_ids == want.ids);
  CHECK(names_of(got.cluster_names) == want.canonical);
  CHECK(got.flagged_cluster_ids == want.flagged);
}

// ---------------------------------------------------------------- tests

TEST_CASE(cluster_components_and_adjacency_match_reference) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 400; ++trial) {
    CASE_LABEL("trial ", trial);
    const std::size_t n = 1 + rng() % 40;
    const auto edges = random_edges(n, rng);
    const lowlevel::Components got = lowlevel::connected_components(n, edges);
    const RefComponents want = ref_components(n, edges);
    CHECK(got.label == want.label);
    CHECK_EQ(got.count(), want.members.size());
    for (std::uint32_t k = 0; k < got.count() && k < want.members.size(); ++k) {
      const auto m = got.members_of(k);
      CHECK(U32s(m.begin(), m.end()) == want.members[k]);
    }
    const lowlevel::Adjacency adj(n, edges);
    const RefGraph g = ref_graph(n, edges);
    for (std::uint32_t v = 0; v < n; ++v) {
      const auto nb = adj.neighbours(v);
      CHECK(U32s(nb.begin(), nb.end()) == g.adj[v]);
      CHECK_EQ(adj.degree(v), g.adj[v].size());
    }
  }
}

TEST_CASE(cluster_union_find_tie_keeps_first_root) {
  // Equal ranks: the first endpoint's root wins; a lower rank joins a higher.
  lowlevel::UnionFind uf(4);
  uf.unite(2, 1);
  CHECK_EQ(uf.find(1), 2u);
  uf.unite(3, 1);  // rank(3) = 0 < rank(2) = 1
  CHECK_EQ(uf.find(3), 2u);
  uf.unite(0, 3);
  CHECK_EQ(uf.find(0), 2u);
}

TEST_CASE(cluster_split_matches_reference_on_random_graphs) {
  std::mt19937_64 rng(12);
  for (int trial = 0; trial < 3000; ++trial) {
    CASE_LABEL("trial ", trial);
    const std::size_t n = 1 + rng() % 45;
    const auto edges = random_edges(n, rng);
    const Names names = random_names(n, rng);
    const std::uint64_t radius = random_radius(rng);
    const std::uint64_t min_size = rng() % 8;
    U32s o2u;
    for (std::size_t p = 0, m = rng() % (2 * n + 2); p < m; ++p) {
      o2u.push_back(rng() % 5 == 0 ? kNoIndex : static_cast<std::uint32_t>(rng() % n));
    }
    check_against_reference(n, edges, names, o2u, radius, min_size);

    // Per component, the emission order and the member lists match too.
    const RefGraph g = ref_graph(n, edges);
    for (const U32s& m : ref_components(n, edges).members) {
      CHECK(engine_split(m, edges, names, radius, min_size) ==
            ref_split(m, g, names, radius, min_size));
    }
    // A member list that is not a component (possibly disconnected).
    U32s subset;
    for (std::uint32_t v = 0; v < n; ++v) {
      if (rng() % 2) subset.push_back(v);
    }
    if (!subset.empty()) {
      CHECK(engine_split(subset, edges, names, radius, min_size) ==
            ref_split(subset, g, names, radius, min_size));
    }
  }
}

TEST_CASE(cluster_split_matches_reference_on_chains) {
  std::mt19937_64 rng(13);
  for (int trial = 0; trial < 12; ++trial) {
    CASE_LABEL("trial ", trial);
    const std::size_t n = 1500 + rng() % 1500;
    std::vector<Edge> edges;
    for (std::uint32_t i = 0; i + 1 < n; ++i) edges.push_back({i, i + 1});
    if (trial % 3 == 2) {  // a few side branches
      for (int b = 0; b < 20; ++b) {
        const auto a = static_cast<std::uint32_t>(rng() % n);
        edges.push_back({a, static_cast<std::uint32_t>(rng() % n)});
      }
    }
    const Names names = trial % 3 == 0 ? padded_names(n, trial % 2 == 1) : random_names(n, rng);
    check_against_reference(n, edges, names, identity(n), rng() % 5, rng() % 8);
  }
}

struct PathCase {
  const char* order;  // names along the path, one letter each
  std::uint64_t radius;
  std::uint64_t min_size;
  std::vector<std::vector<char>> clusters;  // members by name, the hub first
  std::vector<bool> flagged;
};

TEST_CASE(cluster_five_vertex_paths) {
  // Worked by hand. Vertex i carries the i-th letter of `order`; clusters
  // are listed in canonical (hub name) order.
  const std::vector<PathCase> cases = {
      // hub b; a 1, m 1, y 2, z 3 > 2: near ball {a,b,m,y}, then the piece {z}
      {"abmyz", 2, 5, {{'b', 'a', 'm', 'y'}, {'z'}}, {true, true}},
      // hub a; distances m 1, y 1, b 2, z 2: passes whole
      {"bmayz", 2, 5, {{'a', 'b', 'm', 'y', 'z'}}, {false}},
      // five members below a minimum size of six: never checked
      {"abmyz", 2, 6, {{'b', 'a', 'm', 'y', 'z'}}, {false}},
      // radius 0: hub b alone, pieces {a} and {m,y,z}; {m,y,z} is below five
      {"abmyz", 0, 5, {{'a'}, {'b'}, {'m', 'y', 'z'}}, {true, true, true}},
      // radius 0, every item checked: all singletons, {z} via the empty far list
      {"abmyz", 0, 0, {{'a'}, {'b'}, {'m'}, {'y'}, {'z'}}, {true, true, true, true, true}},
      // huge radius never splits
      {"abmyz", kHuge, 0, {{'b', 'a', 'm', 'y', 'z'}}, {false}},
  };
  for (const PathCase& c : cases) {
    CASE_LABEL("path ", c.order, " radius=", c.radius, " min_size=", c.min_size);
    Names names;
    std::vector<Edge> edges;
    for (std::uint32_t i = 0; i < 5; ++i) {
      names.push_back(std::string(1, c.order[i]));
      if (i > 0) edges.push_back({i - 1, i});
    }
    const auto result = lowlevel::build_clusters_from_edges(5, edges, arena_of(names), identity(5),
                                                            c.radius, c.min_size);
    Names canonical;
    U32s flagged;
    U32s want_ids(5, kNoIndex);
    for (std::uint32_t id = 0; id < c.clusters.size(); ++id) {
      canonical.emplace_back(1, c.clusters[id][0]);
      if (c.flagged[id]) flagged.push_back(id);
      for (const char member : c.clusters[id]) {
        want_ids[std::string(c.order).find(member)] = id;
      }
    }
    CHECK(names_of(result.cluster_names) == canonical);
    CHECK(result.cluster_ids == want_ids);
    CHECK(result.flagged_cluster_ids == flagged);
  }
}

TEST_CASE(cluster_pick_hub_order) {
  // Degree first; on equal degree unsigned bytes, a proper prefix first.
  const std::vector<Edge> edges = {{3, 4}};
  struct Case {
    Names names;
    U32s members;
    std::uint32_t hub;
  };
  const std::vector<Case> cases = {
      {{"ab", "a", "b", "zz", "zzz"}, {0, 1, 2}, 1},
      {{"\x80", "\x7f", "b", "y", "z"}, {0, 1}, 1},
      {{"a\xff", "a\x01", "b", "y", "z"}, {0, 1}, 1},
      {{"a", "b", "c", "zzz", "zz"}, {0, 1, 3, 4}, 4},  // degree 1 beats the names "a", "b"
      {{"a", "b", "c", "zzz", "zz"}, {4, 3}, 4},
  };
  for (const Case& c : cases) {
    CASE_LABEL("case ", &c - cases.data());
    const lowlevel::Adjacency adj(5, edges);
    CHECK_EQ(lowlevel::pick_hub(c.members, adj, arena_of(c.names)), c.hub);
  }
  const lowlevel::Adjacency adj(5, edges);
  try {
    lowlevel::pick_hub({}, adj, arena_of({"a", "b", "c", "d", "e"}));
    CHECK(false);
  } catch (const lowlevel::InternalError& e) {
    CHECK_EQ(std::string(e.what()), std::string("pick_hub called with empty member list"));
  }
  CHECK_THROWS(split_component({}, adj, arena_of({"a", "b", "c", "d", "e"}), 2, 5),
               lowlevel::InternalError);
}

TEST_CASE(cluster_star_passes_with_radius_one) {
  // Centre 0 has the largest name but the highest degree.
  for (std::uint32_t leaves : {2u, 7u, 50u}) {
    CASE_LABEL("leaves=", leaves);
    Names names{"zzz"};
    std::vector<Edge> edges;
    for (std::uint32_t i = 1; i <= leaves; ++i) {
      names.push_back("leaf" + std::to_string(i));
      edges.push_back({0, i});
    }
    const auto clusters = engine_split(identity(leaves + 1), edges, names, 1, 0);
    CHECK_EQ(clusters.size(), 1u);
    CHECK(clusters.at(0).members == identity(leaves + 1));
    CHECK_EQ(clusters.at(0).hub, 0u);
    CHECK(!clusters.at(0).flagged);
  }
}

TEST_CASE(cluster_piece_within_radius_is_emitted_whole_and_flagged) {
  // h(0) joined to a1(1), a2(2), a3(3); a1 - p(4) - q(5). Radius 1, min size 2.
  // Hub h reaches p at 2 hops: near {h,a1,a2,a3}, piece {p,q}. Hub p (degree
  // 2) has a1 and q at 1 hop but a2 at 3: D > 1, yet both piece members are
  // near, so the piece is one flagged cluster.
  const Names names{"h", "a1", "a2", "a3", "p", "q"};
  const std::vector<Edge> edges{{0, 1}, {0, 2}, {0, 3}, {1, 4}, {4, 5}};
  const auto clusters = engine_split(identity(6), edges, names, 1, 2);
  const std::vector<RefCluster> want{{{0, 1, 2, 3}, 0, true}, {{4, 5}, 4, true}};
  CHECK(clusters == want);
}

TEST_CASE(cluster_split_ids_need_not_be_consecutive) {
  // Path m - k - c - q - w (vertices 0..4) plus isolated d(5) and n(6).
  // Radius 1, min size 5: hub c, near {k,c,q}, pieces {m} and {w}.
  // Canonical order c, d, m, n, w: the three flagged ids are 0, 2, 4.
  const Names names{"m", "k", "c", "q", "w", "d", "n"};
  const std::vector<Edge> edges{{0, 1}, {1, 2}, {2, 3}, {3, 4}};
  const U32s o2u{6, 0, kNoIndex, 1, 2, 3, 4, 5, 6};
  const auto r = lowlevel::build_clusters_from_edges(7, edges, arena_of(names), o2u, 1, 5);
  CHECK(names_of(r.cluster_names) == (Names{"c", "d", "m", "n", "w"}));
  CHECK(r.cluster_ids == (U32s{3, 2, kNoIndex, 0, 0, 0, 4, 1, 3}));
  CHECK(r.flagged_cluster_ids == (U32s{0, 2, 4}));
}

TEST_CASE(cluster_isolated_names_and_empty_inputs) {
  // No edges: every name its own unflagged cluster, numbered by name.
  const Names names{"beta", "alpha", "\xc3\xa9", "alph"};
  const U32s o2u{0, 1, 2, 3, 1, kNoIndex};
  const auto r = lowlevel::build_clusters_from_edges(4, {}, arena_of(names), o2u, 2, 0);
  CHECK(names_of(r.cluster_names) == (Names{"alph", "alpha", "beta", "\xc3\xa9"}));
  CHECK(r.cluster_ids == (U32s{2, 1, 3, 0, 1, kNoIndex}));
  CHECK(r.flagged_cluster_ids.empty());

  for (const U32s& absent : {U32s{}, U32s{kNoIndex, kNoIndex}}) {
    CASE_LABEL("absent ids=", absent.size());
    const auto e = lowlevel::build_clusters_from_edges(0, {}, lowlevel::NameArena{}, absent, 2, 5);
    CHECK(e.cluster_ids == absent);
    CHECK(e.cluster_names.empty());
    CHECK(e.flagged_cluster_ids.empty());
  }
}

TEST_CASE(cluster_duplicate_and_reversed_edges_change_nothing) {
  const Names names{"a", "b", "m", "y", "z"};
  const std::vector<Edge> once{{0, 1}, {1, 2}, {2, 3}, {3, 4}};
  const std::vector<Edge> noisy{{1, 0}, {0, 1}, {2, 1}, {1, 2}, {2, 3}, {4, 3}, {3, 4}, {3, 4}};
  for (std::uint64_t radius : {0u, 1u, 2u}) {
    CASE_LABEL("radius=", radius);
    const auto x =
        lowlevel::build_clusters_from_edges(5, once, arena_of(names), identity(5), radius, 3);
    const auto y =
        lowlevel::build_clusters_from_edges(5, noisy, arena_of(names), identity(5), radius, 3);
    CHECK(x.cluster_ids == y.cluster_ids);
    CHECK(names_of(x.cluster_names) == names_of(y.cluster_names));
    CHECK(x.flagged_cluster_ids == y.flagged_cluster_ids);
  }
  const lowlevel::Adjacency adj(5, noisy);
  CHECK_EQ(adj.degree(1), 2u);
  CHECK_EQ(adj.degree(4), 1u);
}

TEST_CASE(cluster_inconsistent_inputs_throw) {
  const lowlevel::NameArena names = arena_of({"a", "b"});
  const std::vector<Edge> bad_edge{{0, 2}};
  CHECK_THROWS(lowlevel::build_clusters_from_edges(2, bad_edge, names, {0}, 2, 5),
               lowlevel::InternalError);
  CHECK_THROWS(lowlevel::build_clusters_from_edges(2, {}, names, {2}, 2, 5),
               lowlevel::InternalError);
  CHECK_THROWS(lowlevel::build_clusters_from_edges(3, {}, names, {0}, 2, 5),
               lowlevel::InternalError);
  CHECK_THROWS(lowlevel::build_clusters_from_edges(0, {}, lowlevel::NameArena{}, {0}, 2, 5),
               lowlevel::InternalError);
  const lowlevel::Adjacency adj(2, {});
  CHECK_THROWS(split_component(U32s{1, 0}, adj, names, 2, 0), lowlevel::InternalError);
  CHECK_THROWS(split_component(U32s{0, 2}, adj, names, 2, 0), lowlevel::InternalError);
}

TEST_CASE(cluster_long_chain_is_cut_into_threes) {
  // Names ascend along a chain of 100,000 (the case that makes the plain
  // procedure quadratic). Radius 2, min size 5. Worked by hand: the hub is
  // the smallest interior vertex, 1, so {0,1,2,3} goes first; each later
  // piece starts at s with hub s (degree 2, smallest name), whose ball within
  // the piece is {s,s+1,s+2}, until fewer than five vertices are left and
  // they form the last cluster. The mirror image (names descending) cuts
  // from the other end.
  const std::uint32_t n = 100000;
  std::vector<Edge> edges;
  for (std::uint32_t i = 0; i + 1 < n; ++i) edges.push_back({i, i + 1});
  for (const bool descending : {false, true}) {
    CASE_LABEL("descending=", descending);
    const auto r = lowlevel::build_clusters_from_edges(
        n, edges, arena_of(padded_names(n, descending)), identity(n), 2, 5);
    U32s want(n);
    std::uint32_t id = 0;
    std::uint32_t s = 4;
    for (std::uint32_t i = 0; i < 4; ++i) want[i] = 0;
    while (n - s >= 5) {
      ++id;
      for (std::uint32_t i = s; i < s + 3; ++i) want[i] = id;
      s += 3;
    }
    ++id;
    for (std::uint32_t i = s; i < n; ++i) want[i] = id;
    if (descending) {
      // Vertex n-1-i plays the part of i and carries i's name, so the ids
      // move with it.
      U32s mirrored(n);
      for (std::uint32_t i = 0; i < n; ++i) mirrored[n - 1 - i] = want[i];
      want = mirrored;
    }
    CHECK(r.cluster_ids == want);
    CHECK_EQ(r.flagged_cluster_ids.size(), std::size_t{id} + 1);
  }

  // Random names and a radius of one: just has to finish and partition.
  std::mt19937_64 rng(14);
  const Names names = random_names(n, rng);
  const auto r = lowlevel::build_clusters_from_edges(n, edges, arena_of(names), identity(n), 1, 3);
  CHECK(std::all_of(r.cluster_ids.begin(), r.cluster_ids.end(),
                    [&](std::uint32_t c) { return c < r.cluster_names.size(); }));
}

}  // namespace

namespace {

TEST_CASE(cluster_splitting_and_numbering_spread_over_a_runner_are_the_same) {
  // Enough clusters for several sorted pieces and merge levels, an uneven
  // last piece, and names that tie on their first eight bytes (all bytes
  // compare unsigned). Without edges every name is its own cluster, so the
  // canonical names must come out strictly ascending; with edges, a runner
  // that runs pieces backwards must give exactly the serial result.
  const std::uint32_t n = 200003;
  std::mt19937_64 rng(31);
  Names names = random_names(n, rng);
  for (std::uint32_t i = 0; i < n; i += 2) names[i].insert(0, "\xff\x80 ab\x7f\xff\x01", 8);
  const lowlevel::NameArena arena = arena_of(names);
  const lowlevel::ParallelRunner backwards = [](std::size_t count,
                                                const std::function<void(std::size_t)>& body) {
    for (std::size_t i = count; i-- > 0;) body(i);
  };

  const auto alone =
      lowlevel::build_clusters_from_edges(n, {}, arena, identity(n), 2, 5, backwards);
  CHECK_EQ(alone.cluster_names.size(), std::size_t{n});
  bool ascending = true;
  for (std::size_t k = 1; k < alone.cluster_names.size(); ++k) {
    const std::string_view x = alone.cluster_names[k - 1];
    const std::string_view y = alone.cluster_names[k];
    ascending = ascending &&
                std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end(),
                                             [](char a, char b) {
                                               return static_cast<unsigned char>(a) <
                                                      static_cast<unsigned char>(b);
                                             }) == false &&
                x != y;
  }
  CHECK(ascending);
  bool named = true;
  for (std::uint32_t p = 0; p < n; ++p) {
    named = named && alone.cluster_names[alone.cluster_ids[p]] == names[p];
  }
  CHECK(named);

  std::vector<Edge> edges;
  for (std::size_t e = 0; e < n / 2; ++e) {
    edges.push_back({static_cast<std::uint32_t>(rng() % n), static_cast<std::uint32_t>(rng() % n)});
  }
  const auto serial = lowlevel::build_clusters_from_edges(n, edges, arena, identity(n), 2, 5);
  const auto spread =
      lowlevel::build_clusters_from_edges(n, edges, arena, identity(n), 2, 5, backwards);
  CHECK(spread.cluster_ids == serial.cluster_ids);
  CHECK(spread.flagged_cluster_ids == serial.flagged_cluster_ids);
  CHECK(spread.cluster_names.size() == serial.cluster_names.size());
  bool same_names = true;
  for (std::size_t k = 0; k < serial.cluster_names.size(); ++k) {
    same_names = same_names && spread.cluster_names[k] == serial.cluster_names[k];
  }
  CHECK(same_names);

  // Repeated names (as the part kernels may pass): clusters whose hubs have
  // equal names are numbered in the order the splitting emitted them, so
  // the runs of components split apart must append their records in
  // component order, whichever ran first, as the reference does.
  Names repeated(n);
  for (std::uint32_t i = 0; i < n; ++i) repeated[i] = names[i % 1000];
  const lowlevel::NameArena repeated_arena = arena_of(repeated);
  const RefResult want = ref_build(n, edges, repeated, identity(n), 2, 5);
  for (const lowlevel::ParallelRunner& run : {lowlevel::ParallelRunner{}, backwards}) {
    CASE_LABEL(run ? "backwards runner" : "on this thread");
    const auto got =
        lowlevel::build_clusters_from_edges(n, edges, repeated_arena, identity(n), 2, 5, run);
    CHECK(got.cluster_ids == want.ids);
    CHECK(got.flagged_cluster_ids == want.flagged);
  }
}

}  // namespace
