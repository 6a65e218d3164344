#include "lsh/bucket_list.hpp"

#include <algorithm>
#include <utility>

#include "common/errors.hpp"
#include "common/indices.hpp"

namespace lowlevel {

namespace {

// Stretches the index is built in when a runner is lent: enough to keep a
// few workers busy, few enough that their per-id counters stay small.
constexpr std::size_t kIndexStretches = 4;
// Lists shorter than this are indexed in one stretch: the per-id counters
// of more stretches would cost more than they save.
constexpr std::size_t kMinIndexStretch = std::size_t{1} << 16;

}  // namespace

BucketList::BucketList(std::vector<std::uint32_t> members, std::size_t id_limit)
    : members_(std::move(members)), id_limit_(id_limit) {
  require_invariant(members_.empty() || members_.back() == kNoIndex, "LSH bucket list not closed");
  members_.insert(members_.end(), kPadding, kNoIndex);
}

void BucketList::require_index(const ParallelRunner& run) const {
  std::call_once(*indexed_, [&] { index_members(run); });
}

void BucketList::index_members(const ParallelRunner& run) const {
  // A transpose of buckets x ids: each stretch of members counts its ids,
  // and a stretch's cursor for an id starts after the earlier stretches'
  // share, so every id's positions come out ascending whoever runs first.
  const std::size_t stretches = run && members_.size() >= kMinIndexStretch ? kIndexStretches : 1;
  const std::size_t length = (members_.size() + stretches - 1) / stretches;
  std::vector<std::vector<std::size_t>> cursors(stretches);
  const auto count_stretch = [&](std::size_t s) {
    std::vector<std::size_t>& counts = cursors[s];
    counts.assign(id_limit_, 0);
    const std::size_t end = std::min(members_.size(), (s + 1) * length);
    for (std::size_t p = s * length; p < end; ++p) {
      const std::uint32_t id = members_[p];
      if (id == kNoIndex) continue;
      require_invariant(id < id_limit_, "LSH bucket member out of range");
      ++counts[id];
    }
  };
  const auto fill_stretch = [&](std::size_t s) {
    std::vector<std::size_t>& cursor = cursors[s];
    const std::size_t end = std::min(members_.size(), (s + 1) * length);
    for (std::size_t p = s * length; p < end; ++p) {
      if (members_[p] != kNoIndex) member_positions_[cursor[members_[p]]++] = p;
    }
  };
  run_parallel(run, stretches, count_stretch);
  member_offsets_.assign(id_limit_ + 1, 0);
  std::size_t total = 0;
  for (std::size_t id = 0; id < id_limit_; ++id) {
    member_offsets_[id] = total;
    for (auto& counts : cursors) {
      const std::size_t c = counts[id];
      counts[id] = total;
      total += c;
    }
  }
  member_offsets_[id_limit_] = total;
  member_positions_.resize(total);
  run_parallel(run, stretches, fill_stretch);
}

std::vector<std::uint32_t> BucketList::ids_by_first_bucket() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(id_limit_);
  std::vector<bool> listed(id_limit_, false);
  for (const std::uint32_t id : members_) {
    if (id != kNoIndex && !listed[id]) {
      listed[id] = true;
      ids.push_back(id);
    }
  }
  return ids;
}

void BucketList::candidates_of(std::uint32_t a, std::vector<std::uint32_t>& row) const {
  require_index();
  row.clear();
  if (a >= id_limit_) return;
  for (std::size_t k = member_offsets_[a]; k < member_offsets_[a + 1]; ++k) {
    // Within a bucket ids ascend, so the members after a are exactly its
    // partners b > a there.
    for (std::size_t q = member_positions_[k] + 1; members_[q] != kNoIndex; ++q) {
      row.push_back(members_[q]);
    }
  }
  // Pairs that share several buckets must be listed once.
  std::sort(row.begin(), row.end());
  row.erase(std::unique(row.begin(), row.end()), row.end());
}

void BucketList::prepare_row(std::uint32_t a, const std::vector<std::uint32_t>& seen) const {
  require_index();
  if (a < id_limit_) {
    require_invariant(seen.size() >= id_limit_, "candidate scratch smaller than the index");
  }
}

BucketList BucketList::relabeled(std::span<const std::uint32_t> label, std::size_t label_limit,
                                 const ParallelRunner& run) const {
  require_invariant(label.size() >= id_limit_, "fewer labels than ids");
  BucketList out;
  out.id_limit_ = label_limit;
  // Buckets keep their places, and the closing kNoIndex (and the padding)
  // are already there; each part fills the buckets that start in it.
  out.members_.assign(members_.size(), kNoIndex);
  const auto relabel_part = [&](std::size_t part) {
    for_each_bucket(part, [&](std::span<const std::uint32_t> bucket) {
      const auto start = static_cast<std::ptrdiff_t>(bucket.data() - members_.data());
      const auto first = out.members_.begin() + start;
      for (std::size_t q = 0; q < bucket.size(); ++q) {
        require_invariant(bucket[q] < id_limit_, "LSH bucket member out of range");
        const std::uint32_t mapped = label[bucket[q]];
        require_invariant(mapped < label_limit, "LSH bucket member has no label");
        first[static_cast<std::ptrdiff_t>(q)] = mapped;
      }
      const auto last = first + static_cast<std::ptrdiff_t>(bucket.size());
      std::sort(first, last);
      require_invariant(std::adjacent_find(first, last) == last, "two LSH ids share a label");
    });
  };
  run_parallel(run, parts(), relabel_part);
  out.require_index(run);
  return out;
}

}  // namespace lowlevel
