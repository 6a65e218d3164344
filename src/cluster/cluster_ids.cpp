#include "cluster/cluster_ids.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/name_order.hpp"

namespace lowlevel {

namespace {

// Bytes [from, from + 8) of `name`, big-endian and zero-padded.
std::uint64_t name_prefix(std::string_view name, std::size_t from) noexcept {
  std::uint64_t prefix = 0;
  for (std::size_t i = from; i < from + 8; ++i) {
    prefix = prefix << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return prefix;
}

// Work is spread in pieces of this many records or positions, a fixed
// count, so that the pieces do not depend on the runner.
constexpr std::size_t kPiece = std::size_t{1} << 16;

std::size_t pieces_of(std::size_t n) noexcept {
  return (n + kPiece - 1) / kPiece;
}

// Runs body(begin, end) over [0, n) in pieces on `run`.
void for_pieces(const ParallelRunner& run, std::size_t n,
                const std::function<void(std::size_t, std::size_t)>& body) {
  run_parallel(run, pieces_of(n),
               [&](std::size_t piece) { body(piece * kPiece, std::min(n, (piece + 1) * kPiece)); });
}

// Sorts `items` by `less`, a strict total order: pieces are sorted on
// `run`, then merged pairwise, level by level, each level's merges on
// `run`. A total order has one sorted result, however it is reached.
template <class T, class Less>
void sort_on(const ParallelRunner& run, std::vector<T>& items, const Less& less) {
  const std::size_t n = items.size();
  for_pieces(run, n, [&](std::size_t begin, std::size_t end) {
    std::sort(items.begin() + static_cast<std::ptrdiff_t>(begin),
              items.begin() + static_cast<std::ptrdiff_t>(end), less);
  });
  std::vector<T> merged(n);
  for (std::size_t width = kPiece; width < n; width *= 2) {
    const std::size_t merges = (n + 2 * width - 1) / (2 * width);
    run_parallel(run, merges, [&](std::size_t m) {
      const auto at = [&](std::size_t k) {
        return items.begin() + static_cast<std::ptrdiff_t>(std::min(n, k));
      };
      std::merge(at(2 * m * width), at((2 * m + 1) * width), at((2 * m + 1) * width),
                 at((2 * m + 2) * width),
                 merged.begin() + static_cast<std::ptrdiff_t>(std::min(n, 2 * m * width)), less);
    });
    items.swap(merged);
  }
}

}  // namespace

ClusterRecords::ClusterRecords(std::size_t n) : record_of_(n, kNoIndex) {}

void ClusterRecords::emit(std::span<const std::uint32_t> members, std::uint32_t hub, bool flagged) {
  require_invariant(hub < record_of_.size(), "cluster hub beyond the unique names");
  const auto record = static_cast<std::uint32_t>(hubs_.size());
  for (const std::uint32_t v : members) {
    require_invariant(v < record_of_.size(), "cluster member beyond the unique names");
    require_invariant(record_of_[v] == kNoIndex, "vertex emitted in two clusters");
    record_of_[v] = record;
  }
  hubs_.push_back(hub);
  flagged_.push_back(flagged ? 1 : 0);
}

void ClusterRecords::Piece::emit(std::span<const std::uint32_t> members, std::uint32_t hub,
                                 bool flagged) {
  std::vector<std::uint32_t>& record_of = records_->record_of_;
  require_invariant(hub < record_of.size(), "cluster hub beyond the unique names");
  const auto record = static_cast<std::uint32_t>(hubs_.size());
  for (const std::uint32_t v : members) {
    require_invariant(v < record_of.size(), "cluster member beyond the unique names");
    require_invariant(record_of[v] == kNoIndex, "vertex emitted in two clusters");
    record_of[v] = record;
    placed_.push_back(v);
  }
  hubs_.push_back(hub);
  flagged_.push_back(flagged ? 1 : 0);
}

void ClusterRecords::append(std::vector<Piece>& pieces, const ParallelRunner& run) {
  std::vector<std::uint32_t> first(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    require_invariant(pieces[p].records_ == this, "cluster piece of other records");
    require_invariant(hubs_.size() + pieces[p].hubs_.size() < kNoIndex,
                      "more cluster records than 32-bit numbers");
    first[p] = static_cast<std::uint32_t>(hubs_.size());
    hubs_.insert(hubs_.end(), pieces[p].hubs_.begin(), pieces[p].hubs_.end());
    flagged_.insert(flagged_.end(), pieces[p].flagged_.begin(), pieces[p].flagged_.end());
    std::vector<std::uint32_t>().swap(pieces[p].hubs_);
    std::vector<std::uint8_t>().swap(pieces[p].flagged_);
  }
  run_parallel(run, pieces.size(), [&](std::size_t p) {
    for (const std::uint32_t v : pieces[p].placed_) record_of_[v] += first[p];
    std::vector<std::uint32_t>().swap(pieces[p].placed_);
  });
}

ClusterResult number_clusters(ClusterRecords records, const NameArena& unique_names,
                              const std::vector<std::uint32_t>& original_to_unique,
                              const ParallelRunner& run) {
  const std::size_t n = records.record_of_.size();
  require_invariant(unique_names.size() == n, "unique names and clusters differ in size");
  for (const std::uint32_t r : records.record_of_) {
    require_invariant(r != kNoIndex, "vertex in no cluster");
  }

  const std::vector<std::uint32_t>& hubs = records.hubs_;
  // Sorting hundreds of thousands of records by name would chase a pointer
  // into the name arena at every comparison. Each record carries the first
  // sixteen bytes of its hub name, big-endian and zero-padded, which order
  // like the bytes themselves; only records whose prefixes are equal read
  // the names. Eight bytes were too few: names that begin with the same
  // long word ("international ...") tied and went to the arena at most
  // comparisons. The record number settles the rest, as a stable sort would.
  struct SortKey {
    std::uint64_t prefix;
    std::uint64_t next;
    std::uint32_t record;
  };
  std::vector<SortKey> keys(hubs.size());
  for_pieces(run, hubs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::string_view name = unique_names[hubs[r]];
      keys[r] = {name_prefix(name, 0), name_prefix(name, 8), static_cast<std::uint32_t>(r)};
    }
  });
  sort_on(run, keys, [&](const SortKey& x, const SortKey& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    if (x.next != y.next) return x.next < y.next;
    const std::string_view a = unique_names[hubs[x.record]];
    const std::string_view b = unique_names[hubs[y.record]];
    if (name_less(a, b)) return true;
    if (name_less(b, a)) return false;
    return x.record < y.record;
  });
  std::vector<std::uint32_t> order(hubs.size());
  for_pieces(run, keys.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) order[k] = keys[k].record;
  });
  std::vector<SortKey>().swap(keys);

  // The names are copied piece by piece too: each piece sums its names'
  // bytes, a running sum over the pieces places each piece's first name,
  // and the pieces then fill the arena concurrently.
  ClusterResult result;
  std::vector<std::uint32_t> id_of_record(hubs.size());
  const std::size_t pieces = pieces_of(order.size());
  std::vector<std::size_t> piece_bytes(pieces + 1, 0);
  for_pieces(run, order.size(), [&](std::size_t begin, std::size_t end) {
    std::size_t bytes = 0;
    for (std::size_t id = begin; id < end; ++id) bytes += unique_names[hubs[order[id]]].size();
    piece_bytes[begin / kPiece + 1] = bytes;
  });
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    piece_bytes[piece + 1] += piece_bytes[piece];
  }
  result.cluster_names.make_room(order.size(), piece_bytes[pieces]);
  std::vector<std::vector<std::uint32_t>> flagged(pieces);
  for_pieces(run, order.size(), [&](std::size_t begin, std::size_t end) {
    std::size_t at = piece_bytes[begin / kPiece];
    for (std::size_t id = begin; id < end; ++id) {
      const std::uint32_t r = order[id];
      id_of_record[r] = static_cast<std::uint32_t>(id);
      const std::string_view name = unique_names[hubs[r]];
      result.cluster_names.place(id, at, name);
      at += name.size();
      if (records.flagged_[r] != 0) {
        flagged[begin / kPiece].push_back(static_cast<std::uint32_t>(id));
      }
    }
  });
  for (const std::vector<std::uint32_t>& ids : flagged) {
    result.flagged_cluster_ids.insert(result.flagged_cluster_ids.end(), ids.begin(), ids.end());
  }

  // Turn the per-vertex record into the per-vertex id in place; each input
  // position then costs one lookup.
  std::vector<std::uint32_t>& cluster_of = records.record_of_;
  for_pieces(run, n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t v = begin; v < end; ++v) cluster_of[v] = id_of_record[cluster_of[v]];
  });

  result.cluster_ids.resize(original_to_unique.size());
  for_pieces(run, original_to_unique.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const std::uint32_t u = original_to_unique[p];
      if (u == kNoIndex) {
        result.cluster_ids[p] = kNoIndex;
      } else {
        require_invariant(u < n, "input position maps beyond the unique names");
        result.cluster_ids[p] = cluster_of[u];
      }
    }
  });
  return result;
}

ClusterResult empty_cluster_result(const std::vector<std::uint32_t>& original_to_unique) {
  for (const std::uint32_t u : original_to_unique) {
    require_invariant(u == kNoIndex, "input position maps beyond the unique names");
  }
  ClusterResult result;
  result.cluster_ids.assign(original_to_unique.size(), kNoIndex);
  return result;
}

}  // namespace lowlevel
