#include "lsh/lsh_index.hpp"

#include <algorithm>
#include <limits>

#include "common/errors.hpp"
#include "minhash/chacha8.hpp"
#include "minhash/keyed_hash.hpp"

namespace lowlevel {

namespace {

std::size_t checked_num_perm(std::size_t bands, std::size_t rows) {
  if (bands != 0 && rows > std::numeric_limits<std::size_t>::max() / bands) {
    throw InternalError("lsh_bands * lsh_rows does not fit in a machine word");
  }
  return bands * rows;
}

}  // namespace

LshIndex::LshIndex(std::uint64_t seed, std::size_t bands, std::size_t rows)
    : minhasher_(seed, checked_num_perm(bands, rows)), bands_(bands), rows_(rows) {
  require_invariant(bands > 0 && rows > 0, "assertion failed: bands > 0 && rows > 0");
  // A fresh stream of the same seed: the band keys are the stream's first four
  // values, the raw draws behind a[0], b[0], a[1] and b[1] of the MinHasher.
  ParamStream stream(seed);
  for (std::size_t i = 0; i < 4; ++i) band_hash_keys_[i] = stream.next_u64() ^ kKeyMasks[i];
  partitions_.resize(kPartitions);
}

void LshIndex::band_keys(const std::uint64_t* signature, std::size_t length,
                         std::uint64_t* keys_out) const {
  require_invariant(length == bands_ * rows_, "signature length must equal bands*rows");
  for (std::size_t j = 0; j < bands_; ++j) {
    keys_out[j] = hash_words(band_hash_keys_[0], band_hash_keys_[1], j, signature + j * rows_,
                             rows_);
  }
}

void LshIndex::reserve(std::size_t names) {
  // Hash keys spread evenly over the parts; a little headroom keeps the
  // fullest parts from doubling their capacity.
  const std::size_t per_part = names * bands_ / kPartitions;
  for (auto& part : partitions_) part.reserve(part.size() + per_part + per_part / 8 + 16);
}

void LshIndex::file(std::uint32_t id, const std::uint64_t* keys) {
  // Sealed buckets have lost their single-member runs, so a late id could
  // miss partners it should have had.
  require_invariant(!sealed_, "LSH index filed after filing finished");
  for (std::size_t j = 0; j < bands_; ++j) {
    partitions_[keys[j] >> kPartitionShift].push_back(
        {static_cast<std::uint32_t>(keys[j] >> 32), static_cast<std::uint32_t>(keys[j]), id});
  }
  id_limit_ = std::max(id_limit_, static_cast<std::size_t>(id) + 1);
  unsorted_ = true;
}

void LshIndex::finish_filing(const ParallelRunner& run) {
  sealed_ = true;
  if (!unsorted_) return;
  // Entries are filed straight into parts by the top bits of their key, so
  // the parts concatenated in order are sorted once each part is. A part is
  // small enough to sort in cache, and parts can be sorted concurrently.
  const auto sort_part = [this](std::size_t d) { sort_and_compact(partitions_[d]); };
  if (run) {
    run(kPartitions, sort_part);
  } else {
    for (std::size_t d = 0; d < kPartitions; ++d) sort_part(d);
  }

  std::size_t total = entries_.size();
  for (const auto& part : partitions_) total += part.size();
  entries_.reserve(total);
  for (auto& part : partitions_) {
    entries_.insert(entries_.end(), part.begin(), part.end());
    std::vector<BucketEntry>().swap(part);
  }
  std::vector<std::vector<BucketEntry>>().swap(partitions_);

  member_offsets_.assign(id_limit_ + 1, 0);
  for (const BucketEntry& e : entries_) ++member_offsets_[e.id + 1];
  for (std::size_t id = 0; id < id_limit_; ++id) member_offsets_[id + 1] += member_offsets_[id];
  member_positions_.resize(entries_.size());
  std::vector<std::size_t> cursor(member_offsets_.begin(), member_offsets_.end() - 1);
  for (std::size_t p = 0; p < entries_.size(); ++p) {
    member_positions_[cursor[entries_[p].id]++] = p;
  }
  unsorted_ = false;
}

void LshIndex::sort_and_compact(std::vector<BucketEntry>& part) {
  std::sort(part.begin(), part.end(), [](const BucketEntry& x, const BucketEntry& y) {
    const std::uint64_t kx = key_of(x);
    const std::uint64_t ky = key_of(y);
    return kx != ky ? kx < ky : x.id < y.id;
  });
  // An id filed twice under one key (two of its bands colliding) is one
  // member of that bucket. Buckets left with one member yield no pair and
  // are dropped: with millions of names most buckets are such singletons.
  std::size_t kept = 0;
  for (std::size_t start = 0; start < part.size();) {
    std::size_t end = start + 1;
    while (end < part.size() && same_key(part[start], part[end])) ++end;
    const std::size_t first_kept = kept;
    for (std::size_t p = start; p < end; ++p) {
      if (kept == first_kept || part[kept - 1].id != part[p].id) part[kept++] = part[p];
    }
    if (kept - first_kept < 2) kept = first_kept;
    start = end;
  }
  part.resize(kept);
}

void LshIndex::require_finished() const {
  require_invariant(!unsorted_, "LSH buckets read before filing finished");
}

void LshIndex::candidates_of(std::uint32_t a, std::vector<std::uint32_t>& row) const {
  require_finished();
  row.clear();
  if (a >= id_limit_) return;
  for (std::size_t k = member_offsets_[a]; k < member_offsets_[a + 1]; ++k) {
    const std::size_t p = member_positions_[k];
    // Within a bucket ids ascend, so the members after a are exactly its
    // partners b > a there.
    for (std::size_t q = p + 1; q < entries_.size() && same_key(entries_[q], entries_[p]); ++q) {
      row.push_back(entries_[q].id);
    }
  }
  // Pairs that share several buckets must be listed once.
  std::sort(row.begin(), row.end());
  row.erase(std::unique(row.begin(), row.end()), row.end());
}

std::size_t LshIndex::first_bucket_position(std::uint32_t a) const {
  require_finished();
  if (a >= id_limit_ || member_offsets_[a] == member_offsets_[a + 1]) return SIZE_MAX;
  return member_positions_[member_offsets_[a]];
}

void LshIndex::unsorted_candidates_of(std::uint32_t a, std::vector<std::uint32_t>& row,
                                      std::vector<std::uint32_t>& seen) const {
  require_finished();
  row.clear();
  if (a >= id_limit_) return;
  require_invariant(seen.size() >= id_limit_, "candidate scratch smaller than the index");
  const std::uint32_t stamp = a + 1;
  for (std::size_t k = member_offsets_[a]; k < member_offsets_[a + 1]; ++k) {
    const std::size_t p = member_positions_[k];
    for (std::size_t q = p + 1; q < entries_.size() && same_key(entries_[q], entries_[p]); ++q) {
      const std::uint32_t b = entries_[q].id;
      if (seen[b] != stamp) {
        seen[b] = stamp;
        row.push_back(b);
      }
    }
  }
}

std::vector<CandidatePair> LshIndex::candidate_pairs() const {
  require_finished();
  std::vector<CandidatePair> pairs;
  std::vector<std::uint32_t> row;
  for (std::size_t a = 0; a < id_limit_; ++a) {
    candidates_of(static_cast<std::uint32_t>(a), row);
    for (const std::uint32_t b : row) pairs.push_back({static_cast<std::uint32_t>(a), b});
  }
  return pairs;
}

}  // namespace lowlevel
