// UnionFind: the disjoint-set forest that finds the connected components of
// the threshold graph.
//
// 32-bit parents and 8-bit ranks keep the forest at five bytes per vertex
// for inputs of millions of names (a rank never exceeds log2 of the vertex
// count, so eight bits are plenty). `find` halves paths and `unite` links by
// rank, so the trees stay shallow and no operation recurses; both cost
// amortised near-constant time.
//
// Which vertex ends up as a root is part of the contract: on equal ranks the
// root of the first argument of `unite` wins. Component numbering is derived
// from the roots, so changing this rule would renumber components (though not
// the final clusters, which are numbered by name).
//
// Owns its arrays. Not thread-safe: `find` writes (path halving).
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

#include "common/errors.hpp"

namespace lowlevel {

class UnionFind {
 public:
  explicit UnionFind(std::uint32_t n) : parent_(n), rank_(n, 0) {
    std::iota(parent_.begin(), parent_.end(), std::uint32_t{0});
  }

  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(parent_.size()); }

  // Root of x's set. Throws InternalError if x is not a vertex of the forest.
  std::uint32_t find(std::uint32_t x) {
    require_invariant(x < parent_.size(), "union-find index out of range");
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  // Merges the sets of a and b. On a rank tie a's root becomes the root.
  void unite(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t ra = find(a);
    const std::uint32_t rb = find(b);
    if (ra == rb) return;
    if (rank_[ra] < rank_[rb]) {
      parent_[ra] = rb;
    } else {
      parent_[rb] = ra;
      if (rank_[ra] == rank_[rb]) rank_[ra] = static_cast<std::uint8_t>(rank_[ra] + 1);
    }
  }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint8_t> rank_;
};

}  // namespace lowlevel
