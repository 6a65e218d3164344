// Cluster numbering: gives every cluster of a call its canonical name and id
// and maps the ids back onto the caller's input positions.
//
// The canonical name of a cluster is the unique (normalized) name of its hub.
// Clusters are numbered 0..K-1 in ascending order of canonical name (unsigned
// bytes, a proper prefix first; a stable sort, though hub names are distinct
// anyway), so cluster 0 always has the smallest canonical name and nothing
// else (size, flag, component) affects the numbering.
//
// ClusterRecords collects the clusters as the splitter emits them without
// copying member lists: it notes, per vertex, which record holds it, and per
// record only the hub and the flag. number_clusters then sorts the records by
// name, O(K log K) comparisons, and fills one id per input position. With a
// runner, the sort keys, the sort (in pieces, then merged), the copies of
// the canonical names and the per-position ids are spread over it; the
// order is a total one and the pieces are fixed, so the result is the same.
//
// Ownership: ClusterResult owns its vectors and its copies of the canonical
// names and moves to the caller. Thread-safety: plain values; a
// ClusterRecords is filled by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/hub_split.hpp"
#include "common/name_arena.hpp"
#include "parallel/parallel_runner.hpp"

namespace lowlevel {

struct ClusterResult {
  std::vector<std::uint32_t> cluster_ids;          // one per input position, kNoIndex where absent
  NameArena cluster_names;                         // canonical name of cluster id k at index k
  std::vector<std::uint32_t> flagged_cluster_ids;  // ascending
};

class ClusterRecords final : public HubClusterSink {
 public:
  // For a graph of n vertices; every vertex must end up in exactly one record.
  explicit ClusterRecords(std::size_t n);

  // Appends a record. Throws InternalError if a member is beyond the graph or
  // already in a record, or if the hub is beyond the graph.
  void emit(std::span<const std::uint32_t> members, std::uint32_t hub, bool flagged) override;

  std::size_t size() const noexcept { return hubs_.size(); }

  // The records of a run of components split apart from the others, so
  // that runs can be split concurrently: a Piece numbers its records from 0
  // and notes the vertices it placed, and append() puts the pieces' records
  // after the ones already here, in piece order, exactly as if every piece
  // had emitted into the records one after another. Pieces of one
  // ClusterRecords may emit concurrently when their member lists are
  // disjoint (as components are); each Piece is used by one thread at a
  // time. Costs 4 bytes per vertex placed until append().
  class Piece final : public HubClusterSink {
   public:
    explicit Piece(ClusterRecords& records) : records_(&records) {}
    void emit(std::span<const std::uint32_t> members, std::uint32_t hub, bool flagged) override;

   private:
    friend class ClusterRecords;
    ClusterRecords* records_;
    std::vector<std::uint32_t> hubs_;
    std::vector<std::uint8_t> flagged_;
    std::vector<std::uint32_t> placed_;
  };

  // Appends the records of `pieces`, in order, and empties them; the
  // vertices' record numbers are set on `run` when one is lent.
  void append(std::vector<Piece>& pieces, const ParallelRunner& run = {});

 private:
  friend ClusterResult number_clusters(ClusterRecords records, const NameArena& unique_names,
                                       const std::vector<std::uint32_t>& original_to_unique,
                                       const ParallelRunner& run);

  std::vector<std::uint32_t> hubs_;       // per record, in emission order
  std::vector<std::uint8_t> flagged_;     // per record
  std::vector<std::uint32_t> record_of_;  // per vertex
};

// Numbers the records by canonical name and maps them onto the input
// positions: position p gets the id of the cluster holding
// original_to_unique[p], or kNoIndex where that entry is kNoIndex. Throws
// InternalError if a vertex is in no record, if the names do not match the
// graph, or if a position names a vertex beyond the graph.
ClusterResult number_clusters(ClusterRecords records, const NameArena& unique_names,
                              const std::vector<std::uint32_t>& original_to_unique,
                              const ParallelRunner& run = {});

// The result for a call without unique names: every position absent, no
// clusters. Throws InternalError if original_to_unique names any vertex.
ClusterResult empty_cluster_result(const std::vector<std::uint32_t>& original_to_unique);

}  // namespace lowlevel
