#include "lsh/bucket_list.hpp"

#include <algorithm>
#include <utility>

#include "common/errors.hpp"
#include "common/indices.hpp"

namespace lowlevel {

BucketList::BucketList(std::vector<std::uint32_t> members, std::size_t id_limit)
    : members_(std::move(members)), id_limit_(id_limit) {
  index_members();
}

void BucketList::index_members() {
  member_offsets_.assign(id_limit_ + 1, 0);
  std::size_t count = 0;
  for (const std::uint32_t id : members_) {
    if (id == kNoIndex) continue;
    require_invariant(id < id_limit_, "LSH bucket member out of range");
    ++member_offsets_[id + 1];
    ++count;
  }
  for (std::size_t id = 0; id < id_limit_; ++id) member_offsets_[id + 1] += member_offsets_[id];
  member_positions_.resize(count);
  std::vector<std::size_t> cursor(member_offsets_.begin(), member_offsets_.end() - 1);
  for (std::size_t p = 0; p < members_.size(); ++p) {
    if (members_[p] != kNoIndex) member_positions_[cursor[members_[p]]++] = p;
  }
}

std::size_t BucketList::first_bucket_position(std::uint32_t a) const noexcept {
  if (a >= id_limit_ || member_offsets_[a] == member_offsets_[a + 1]) return SIZE_MAX;
  return member_positions_[member_offsets_[a]];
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

void BucketList::unsorted_candidates_of(std::uint32_t a, std::vector<std::uint32_t>& row,
                                        std::vector<std::uint32_t>& seen) const {
  row.clear();
  if (a >= id_limit_) return;
  require_invariant(seen.size() >= id_limit_, "candidate scratch smaller than the index");
  const std::uint32_t stamp = a + 1;
  for (std::size_t k = member_offsets_[a]; k < member_offsets_[a + 1]; ++k) {
    for (std::size_t q = member_positions_[k] + 1; members_[q] != kNoIndex; ++q) {
      const std::uint32_t b = members_[q];
      if (seen[b] != stamp) {
        seen[b] = stamp;
        row.push_back(b);
      }
    }
  }
}

BucketList BucketList::relabeled(std::span<const std::uint32_t> label, std::size_t label_limit,
                                 const ParallelRunner& run) const {
  require_invariant(label.size() >= id_limit_, "fewer labels than ids");
  BucketList out;
  out.id_limit_ = label_limit;
  out.members_.resize(members_.size());
  // Buckets keep their places, so the array is cut into equal stretches and
  // each stretch takes the buckets that start in it.
  constexpr std::size_t kStretch = std::size_t{1} << 16;
  const std::size_t stretches = (members_.size() + kStretch - 1) / kStretch;
  const auto relabel_stretch = [&](std::size_t s) {
    std::size_t p = s * kStretch;
    const std::size_t end = std::min(members_.size(), p + kStretch);
    if (p > 0) {
      while (p < members_.size() && members_[p - 1] != kNoIndex) ++p;
    }
    while (p < end) {
      const std::size_t start = p;
      for (; members_[p] != kNoIndex; ++p) {
        const std::uint32_t mapped = label[members_[p]];
        require_invariant(mapped < label_limit, "LSH bucket member has no label");
        out.members_[p] = mapped;
      }
      out.members_[p] = kNoIndex;
      std::sort(out.members_.begin() + static_cast<std::ptrdiff_t>(start),
                out.members_.begin() + static_cast<std::ptrdiff_t>(p));
      for (std::size_t q = start + 1; q < p; ++q) {
        require_invariant(out.members_[q - 1] != out.members_[q], "two LSH ids share a label");
      }
      ++p;
    }
  };
  if (run) {
    run(stretches, relabel_stretch);
  } else {
    for (std::size_t s = 0; s < stretches; ++s) relabel_stretch(s);
  }
  out.index_members();
  return out;
}

}  // namespace lowlevel
