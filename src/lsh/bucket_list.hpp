// BucketList: the LSH buckets that can yield a pair (two or more ids), as
// plain id lists, and the candidate rows they give.
//
// The buckets lie one after another in a single array, each ascending
// without repeats and closed by kNoIndex, so a row walks a bucket until the
// sentinel instead of comparing keys. A per-id index of positions in that
// array lists the buckets each id belongs to; candidates_of(a) is then the
// union of the tails after a in a's buckets.
//
// for_each_bucket() reads the buckets themselves, in parts that may run
// concurrently; scoring uses it to pair only members whose prefix terms
// meet (see scoring/README.md).
//
// relabeled() gives the same buckets under other ids. Scoring uses it to
// number the names so that the members of a family of similar names (which
// share most of their buckets) get neighbouring ids: their rows, vectors
// and bounds then lie next to each other in memory.
//
// Cost: 4 bytes per membership plus one per bucket, and 8 bytes per
// membership for the index. The index of a list built from members is made
// by the first call that reads rows, since a caller that only relabels the
// list never needs it. A row costs the sum of the tails of a's buckets.
//
// Thread-safety: every const member may run concurrently (the first row
// read builds the index once, the others wait for it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/indices.hpp"
#include "common/prefetch.hpp"
#include "parallel/parallel_runner.hpp"

namespace lowlevel {

// Candidates of one row: the first `size` entries of `ids`, which only
// grows, so that a row can be written without checking room per id.
struct CandidateRow {
  std::vector<std::uint32_t> ids;
  std::size_t size = 0;
};

class BucketList {
 public:
  BucketList() = default;

  // `members` holds the buckets one after another, each ascending, without
  // repeats, of two or more ids below `id_limit`, and closed by kNoIndex.
  BucketList(std::vector<std::uint32_t> members, std::size_t id_limit);

  // One past the largest id (rows at or above it are empty).
  std::size_t id_limit() const noexcept { return id_limit_; }

  // The ids in buckets, each once, by their first bucket: the order that
  // puts the members of a family of similar names next to each other.
  std::vector<std::uint32_t> ids_by_first_bucket() const;

  // Sets `row` to the ids b > a that share a bucket with a, ascending and
  // without repeats. `row` is the caller's scratch, reused across calls.
  // The plain form: scoring uses unsorted_candidates_of below, and tests
  // check that fast path against this one.
  void candidates_of(std::uint32_t a, std::vector<std::uint32_t>& row) const;

  // The same ids in no particular order, into `row`. Repeats are dropped
  // with `seen` (one slot per id below id_limit(), all zero at first use)
  // instead of sorting, which is what keeps rows cheap when large families
  // of names share many buckets; seen[b] is set to a + 1, so one `seen`
  // array serves any number of distinct rows without being cleared.
  void unsorted_candidates_of(std::uint32_t a, CandidateRow& row,
                              std::vector<std::uint32_t>& seen) const {
    prepare_row(a, seen);
    row.size = 0;
    if (a >= id_limit_) return;
    // A row holds distinct ids above a, so id_limit_ slots always suffice;
    // with room for all of them the loop writes every member met and only
    // counts the new ones, without a branch that the mix of new ids and
    // repeats would keep mispredicting.
    if (row.ids.size() < id_limit_) row.ids.resize(id_limit_);
    std::uint32_t* out = row.ids.data();
    std::size_t size = 0;
    const std::size_t first = member_offsets_[a];
    const std::size_t last = member_offsets_[a + 1];
    // a's buckets lie anywhere in the array; asking for all their heads
    // first lets those reads overlap instead of waiting one by one.
    for (std::size_t k = first; k < last; ++k) prefetch(&members_[member_positions_[k] + 1]);
    const std::uint32_t stamp = a + 1;
    for (std::size_t k = first; k < last; ++k) {
      for (std::size_t q = member_positions_[k] + 1; members_[q] != kNoIndex; ++q) {
        const std::uint32_t b = members_[q];
        const bool fresh = seen[b] != stamp;
        seen[b] = stamp;
        out[size] = b;
        size += static_cast<std::size_t>(fresh);
      }
    }
    row.size = size;
  }

  // The same buckets, in the same order, with every id b replaced by
  // label[b] and each bucket re-sorted. Distinct ids need distinct labels,
  // and every id in a bucket one below `label_limit` (InternalError when a
  // bucket gets a larger one or two equal ones); ids in no bucket may have
  // any label. With `run`, buckets are relabeled concurrently; the result
  // is the same.
  BucketList relabeled(std::span<const std::uint32_t> label, std::size_t label_limit,
                       const ParallelRunner& run = {}) const;

  // The buckets in parts that may be read concurrently: for_each_bucket
  // calls visit(ids) for every bucket that starts in stretch `part` of the
  // member array, with the bucket's ids ascending. Parts 0 .. parts() - 1
  // together visit every bucket once, in list order. The span of a bucket
  // is followed in memory by at least kPadding + 1 readable values (its
  // closing kNoIndex, then the next buckets' ids or kNoIndex), so that a
  // visitor may look at the ids of the buckets after it.
  std::size_t parts() const noexcept { return (members_.size() + kPartLength - 1) / kPartLength; }
  template <class Visit>
  void for_each_bucket(std::size_t part, Visit&& visit) const {
    std::size_t p = part * kPartLength;
    const std::size_t end = std::min(members_.size(), p + kPartLength);
    if (p > 0) {
      while (p < members_.size() && members_[p - 1] != kNoIndex) ++p;
    }
    while (p < end) {
      const std::size_t start = p;
      while (members_[p] != kNoIndex) ++p;
      if (p > start) visit(std::span<const std::uint32_t>(members_.data() + start, p - start));
      ++p;
    }
  }

  static constexpr std::size_t kPadding = 16;

  // Where a bucket that for_each_bucket visited starts in the list: distinct
  // for distinct buckets, ascending in list order, below length().
  std::size_t position_of(std::span<const std::uint32_t> bucket) const noexcept {
    return static_cast<std::size_t>(bucket.data() - members_.data());
  }
  std::size_t length() const noexcept { return members_.size(); }

 private:
  // Builds the index if needed and checks the scratch of row a.
  void prepare_row(std::uint32_t a, const std::vector<std::uint32_t>& seen) const;
  // Builds the index unless it exists; `run` spreads the work.
  void require_index(const ParallelRunner& run = {}) const;
  void index_members(const ParallelRunner& run) const;

  // Members per part of for_each_bucket.
  static constexpr std::size_t kPartLength = std::size_t{1} << 16;

  // The buckets, then kPadding more kNoIndex.
  std::vector<std::uint32_t> members_;
  std::size_t id_limit_ = 0;
  // Positions in members_ of each id's buckets, ascending:
  // member_positions_[member_offsets_[id] .. member_offsets_[id + 1]).
  mutable std::unique_ptr<std::once_flag> indexed_ = std::make_unique<std::once_flag>();
  mutable std::vector<std::size_t> member_offsets_;
  mutable std::vector<std::size_t> member_positions_;
};

}  // namespace lowlevel
