#include "cluster/graph.hpp"

#include <algorithm>
#include <cstring>

#include "cluster/union_find.hpp"
#include "common/indices.hpp"

namespace lowlevel {

namespace {

std::uint32_t checked_vertex_count(std::size_t n) {
  // kNoIndex must stay free as a sentinel, so the largest vertex is 2^32 - 2.
  require_invariant(n <= kNoIndex, "graph has 2^32 or more vertices");
  return static_cast<std::uint32_t>(n);
}

void require_endpoints(const Edge& e, std::uint32_t n) {
  require_invariant(e.a < n && e.b < n, "edge endpoint beyond the unique names");
}

}  // namespace

Components connected_components(std::size_t n_in, std::span<const Edge> edges) {
  const std::uint32_t n = checked_vertex_count(n_in);
  UnionFind forest(n);
  for (const Edge& e : edges) {
    require_endpoints(e, n);
    forest.unite(e.a, e.b);
  }

  Components out;
  out.label.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) out.label[i] = forest.find(i);

  // A vertex is a root exactly when it is its own root, so walking the
  // vertices in ascending order visits the roots in sorted order and an
  // n-entry array serves as the exact root -> number lookup.
  std::vector<std::uint32_t> number(n, kNoIndex);
  std::uint32_t count = 0;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (out.label[r] == r) number[r] = count++;
  }

  out.offsets.assign(std::size_t{count} + 1, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t k = number[out.label[i]];
    require_invariant(k != kNoIndex, "root missing from the component numbering");
    out.label[i] = k;
    ++out.offsets[std::size_t{k} + 1];
  }
  for (std::uint32_t k = 0; k < count; ++k) out.offsets[k + 1] += out.offsets[k];

  // Filling in ascending vertex order keeps every member list ascending
  // without a sort; `number` is reused as the per-component write cursor.
  std::copy(out.offsets.begin(), out.offsets.end() - 1, number.begin());
  out.members.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) out.members[number[out.label[i]]++] = i;
  return out;
}

Adjacency::Adjacency(std::size_t n_in, std::span<const Edge> edges) {
  const std::uint32_t n = checked_vertex_count(n_in);
  offsets_.assign(std::size_t{n} + 1, 0);
  for (const Edge& e : edges) {
    require_endpoints(e, n);
    ++offsets_[std::size_t{e.a} + 1];
    ++offsets_[std::size_t{e.b} + 1];
  }
  for (std::uint32_t v = 0; v < n; ++v) offsets_[v + 1] += offsets_[v];

  // offsets_[v] doubles as v's write cursor; afterwards it holds the end of
  // v's slice, i.e. the start of v+1's, so one shift restores the starts.
  neighbours_.resize(static_cast<std::size_t>(offsets_[n]));
  for (const Edge& e : edges) {
    neighbours_[static_cast<std::size_t>(offsets_[e.a]++)] = e.b;
    neighbours_[static_cast<std::size_t>(offsets_[e.b]++)] = e.a;
  }
  for (std::uint32_t v = n; v > 0; --v) offsets_[v] = offsets_[v - 1];
  offsets_[0] = 0;

  // Sort and de-duplicate each slice, compacting in place: the write
  // position never passes the read position, so no second buffer is needed.
  std::uint32_t* data = neighbours_.data();
  std::uint64_t write = 0;
  std::uint64_t read_begin = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    const std::uint64_t read_end = offsets_[v + 1];
    std::uint32_t* first = data + read_begin;
    std::uint32_t* last = data + read_end;
    std::sort(first, last);
    last = std::unique(first, last);
    const auto length = static_cast<std::size_t>(last - first);
    if (write != read_begin && length != 0) {
      std::memmove(data + write, first, length * sizeof(std::uint32_t));
    }
    offsets_[v] = write;
    write += length;
    read_begin = read_end;
  }
  offsets_[n] = write;
  neighbours_.resize(static_cast<std::size_t>(write));
  neighbours_.shrink_to_fit();
}

}  // namespace lowlevel
