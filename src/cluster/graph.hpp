// The unweighted threshold graph over the unique names of one call: its edge
// list, its connected components and its adjacency lists.
//
// Vertices are unique-name indices 0..n-1 (n below 2^32). Edges arrive in the
// order the scorer kept them; duplicates, both orientations of a pair and
// self-loops are accepted and collapse in the adjacency lists.
//
// Both structures are flat (CSR): one offsets array and one array of
// vertices, instead of a vector per vertex or per component, so millions of
// singleton components cost a few bytes each and no allocation of their own.
//
// Ownership: each structure owns its arrays. Thread-safety: immutable after
// construction, so concurrent reads are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"

namespace lowlevel {

struct Edge {
  std::uint32_t a;
  std::uint32_t b;
};

// Connected components. Component numbers 0..count()-1 follow the ascending
// order of the union-find roots, and each member list is ascending.
struct Components {
  std::vector<std::uint32_t> label;    // component number of every vertex
  std::vector<std::uint32_t> offsets;  // count()+1 entries into `members`
  std::vector<std::uint32_t> members;  // all vertices, grouped by component

  std::uint32_t count() const noexcept { return static_cast<std::uint32_t>(offsets.size() - 1); }

  // Ascending members of component k. Throws InternalError if k >= count().
  std::span<const std::uint32_t> members_of(std::uint32_t k) const {
    require_invariant(k + std::size_t{1} < offsets.size(), "component number out of range");
    return std::span<const std::uint32_t>(members.data() + offsets[k], offsets[k + 1] - offsets[k]);
  }
};

// Unions every edge in list order, then numbers the sets. O(n + edges) time,
// 4 bytes per vertex beyond the result. Throws InternalError if n >= 2^32 or
// an endpoint is not below n.
Components connected_components(std::size_t n, std::span<const Edge> edges);

// Sorted, de-duplicated neighbour lists; a vertex's degree is the number of
// its distinct neighbours. Construction sorts every list once, O(n + E log d)
// for E edges and largest degree d; 8 bytes per vertex plus 8 bytes per
// distinct edge.
class Adjacency {
 public:
  // Throws InternalError if n >= 2^32 or an endpoint is not below n.
  Adjacency(std::size_t n, std::span<const Edge> edges);

  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(offsets_.size() - 1); }

  // Ascending distinct neighbours of v. Throws InternalError if v >= size().
  std::span<const std::uint32_t> neighbours(std::uint32_t v) const {
    require_invariant(v < size(), "vertex index beyond the adjacency lists");
    return std::span<const std::uint32_t>(neighbours_.data() + offsets_[v],
                                          static_cast<std::size_t>(offsets_[v + 1] - offsets_[v]));
  }

  std::uint32_t degree(std::uint32_t v) const {
    require_invariant(v < size(), "vertex index beyond the adjacency lists");
    return static_cast<std::uint32_t>(offsets_[v + 1] - offsets_[v]);
  }

 private:
  std::vector<std::uint64_t> offsets_;  // size()+1 entries into neighbours_
  std::vector<std::uint32_t> neighbours_;
};

}  // namespace lowlevel
