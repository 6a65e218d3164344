#include "scoring/pair_sieve.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>

#include "common/errors.hpp"
#include "common/prefetch.hpp"
#include "common/scratch_shelf.hpp"
#include "parallel/worker_pool.hpp"
#include "scoring/bucket_notes.hpp"
#include "scoring/pair_sort.hpp"
#include "scoring/rounding_allowance.hpp"

namespace lowlevel {

namespace {

// Pairs are gathered in ranges of their first id, so that each range can
// be sorted on its own: enough ranges to spread the sorts, few enough that
// every worker's buffers stay small.
constexpr std::size_t kIdsPerRange = 4096;
constexpr std::size_t kMaxRanges = 1024;
// Pairs a range gathers before its first sort: small ranges are left to the
// final sort.
constexpr std::size_t kMinSettle = 4096;

// Members ahead whose data a bucket asks for; at most what the bucket list
// guarantees to be readable after a bucket.
constexpr std::size_t kLookahead = BucketList::kPadding;

// Buckets from this size on note their members (scoring/bucket_notes.hpp).
constexpr std::size_t kMinNotedBucket = 8;
// Smaller buckets, most of them, pair every two members directly: for a
// few members, merging each pair's short prefixes costs less than sorting
// the members' prefix terms into groups.
constexpr std::size_t kMaxMergedBucket = kMinNotedBucket - 1;

// Larger buckets group their members' prefix terms by key through a table
// of one slot per key (per worker), when the keys are fewer than this (16
// MiB of slots); with more (long n-grams over huge inputs), a bucket's
// terms are sorted instead.
constexpr std::size_t kMaxSlottedKeys = std::size_t{1} << 22;

// Whether two prefixes, ascending by key, share a key below `key`.
bool meet_before(std::span<const PrefixTerm> x, std::span<const PrefixTerm> y,
                 std::uint32_t key) noexcept {
  const std::size_t i = first_common(x, y).first;
  return i < x.size() && x[i].key < key;
}

// One worker's pairs, in ranges of their first id, and how many of each
// range are already sorted and without repeats. A pair shared by many
// buckets is met once per bucket; a range is sorted and its repeats dropped
// whenever it has doubled since, so repeats never hold more than about as
// much memory as the distinct pairs do.
struct PairRanges {
  explicit PairRanges(std::size_t count) : pairs(count), settled(count, 0) {}

  void add(std::size_t r, std::uint64_t pair) {
    std::vector<std::uint64_t>& range = pairs[r];
    range.push_back(pair);
    if (range.size() >= 2 * settled[r] + kMinSettle) {
      settle_unique(range, settled[r], scratch);
      settled[r] = range.size();
    }
  }

  std::vector<std::vector<std::uint64_t>> pairs;
  std::vector<std::size_t> settled;
  PairSortScratch scratch;
};

// One member's place in a group: the group's term in the high half of
// `order` and, below it, the norm of the member's entries from that term
// on, complemented so that larger norms order first (the bits of floats
// >= 0 order as the floats do); its position in the bucket; and whether
// the term is not its first prefix term (only a pair of two such entries
// can share an earlier term). One integer comparison then orders a
// bucket's entries.
struct GroupEntry {
  std::uint64_t order;
  std::uint32_t position;
  float rest;
  bool later;

  static GroupEntry of(const PrefixTerm& term, std::size_t position, bool later) noexcept {
    const std::uint32_t rest_bits = ~std::bit_cast<std::uint32_t>(term.rest);
    return {std::uint64_t{term.key} << 32 | rest_bits, static_cast<std::uint32_t>(position),
            term.rest, later};
  }
  std::uint32_t key() const noexcept { return static_cast<std::uint32_t>(order >> 32); }
};

// A lambda, not a function, so that the sorts inline the comparison.
constexpr auto by_order = [](const GroupEntry& x, const GroupEntry& y) noexcept {
  return x.order < y.order;
};

// What every worker of one sieve reads, fixed for the call.
struct SieveTables {
  const BucketList& buckets;
  const PrefixKeys& prefixes;
  std::span<SieveRecord> records;
  SieveLimits limits;
  // Ranges of first ids the pairs are gathered in.
  std::size_t ranges;
  // One more than the largest prefix key; with `slotted`, keys are grouped
  // through a table of this many slots.
  std::size_t key_limit;
  bool slotted;
  // Whether bucket positions fit the notes (scoring/bucket_notes.hpp).
  bool can_note;
};

// One worker's walk over buckets, and the scratch it keeps from bucket to
// bucket (taken from a shelf, so made once per running worker). A bucket
// goes through these steps: ask for the records of the buckets ahead; then
// either pair its few members directly (pair_small_bucket) or list its
// members' prefix terms (list_entries), gather them into groups by term
// (group_by_slots or a sort) and pair the members of each group
// (pair_group). Every pair that passes the rests is judged by the sketches
// (keep).
class BucketWalk {
 public:
  explicit BucketWalk(const SieveTables& tables) : tables_(tables), out_(tables.ranges) {}

  void sieve(std::span<const std::uint32_t> bucket) {
    ask_for_next(bucket);
    if (bucket.size() <= kMaxMergedBucket) {
      pair_small_bucket(bucket);
      return;
    }
    const bool noting = tables_.can_note && bucket.size() >= kMinNotedBucket;
    list_entries(bucket, noting);
    if (tables_.slotted) {
      group_by_slots();
    } else {
      std::sort(entries_.begin(), entries_.end(), by_order);
    }
    for (std::size_t i = 0; i < entries_.size();) {
      const std::uint32_t key = entries_[i].key();
      std::size_t j = i + 1;
      while (j < entries_.size() && entries_[j].key() == key) ++j;
      pair_group(bucket, std::span<GroupEntry>(entries_.data() + i, j - i), noting);
      i = j;
    }
  }

  // The pairs kept in range r, for join_ranges to take.
  std::vector<std::uint64_t>& range(std::size_t r) noexcept { return out_.pairs[r]; }

 private:
  std::uint32_t checked(std::uint32_t id) const {
    require_invariant(id < tables_.records.size() && id + 1 < tables_.prefixes.offsets.size(),
                      "LSH bucket member out of range");
    return id;
  }

  // Most prefixes are short enough to lie in the record, which the walk
  // reads anyway.
  std::span<const PrefixTerm> prefix_of(std::uint32_t id) const noexcept {
    const SieveRecord& record = tables_.records[id];
    return record.terms <= SieveRecord::kHeadTerms
               ? std::span<const PrefixTerm>(record.head.data(), record.terms)
               : tables_.prefixes.of(id);
  }

  // The members' records lie anywhere in their table; asking for them
  // ahead lets the reads overlap with the work on the buckets before. Both
  // steps are inlined by force: GCC finds a function that only prefetches
  // free of effects and drops the calls to it.
  [[gnu::always_inline]] void ask_for(std::uint32_t id) const noexcept {
    if (id < tables_.records.size()) {
      const auto* record = reinterpret_cast<const char*>(&tables_.records[id]);
      prefetch(record);
      prefetch(record + 64);
    }
  }

  // The next buckets' first members (a large bucket asks for its own
  // members ahead of its loop over them, in list_entries).
  [[gnu::always_inline]] void ask_for_next(std::span<const std::uint32_t> bucket) const noexcept {
    const std::uint32_t* next = bucket.data() + bucket.size() + 1;
    for (std::size_t q = 0; q < kLookahead; ++q) ask_for(next[q]);
  }

  // The last check, on the sketches, and the pair's place among the kept.
  void keep(std::uint32_t x, std::uint32_t y) {
    const std::span<const SieveRecord> records = tables_.records;
    if (sketch_dot(records[x].sketch, records[y].sketch) < tables_.limits.sketch) return;
    const std::uint32_t a = std::min(x, y);
    const auto r = static_cast<std::size_t>(std::uint64_t{a} * tables_.ranges / records.size());
    out_.add(r, packed_pair(a, std::max(x, y)));
  }

  // Every two members of a small bucket, each pair judged by the rests at
  // its first common prefix term, found by a merge of the two prefixes.
  // Pairs of these buckets are judged in every such bucket: noting and
  // comparing their members' notes costs more than the few repeats spare.
  void pair_small_bucket(std::span<const std::uint32_t> bucket) {
    const double limit = tables_.limits.rest;
    for (std::size_t p = 0; p + 1 < bucket.size(); ++p) {
      const std::uint32_t x = checked(bucket[p]);
      const auto px = prefix_of(x);
      for (std::size_t q = p + 1; q < bucket.size(); ++q) {
        const std::uint32_t y = checked(bucket[q]);
        const auto py = prefix_of(y);
        const auto [i, j] = first_common(px, py);
        if (i == px.size()) continue;
        if (static_cast<double>(px[i].rest) * py[j].rest < limit) continue;
        keep(x, y);
      }
    }
  }

  // One entry per prefix term of every member, in member order, and, when
  // `noting`, each member's notes before this bucket (noting it there).
  void list_entries(std::span<const std::uint32_t> bucket, bool noting) {
    entries_.clear();
    notes_.resize(bucket.size());
    const auto position = static_cast<std::uint32_t>(tables_.buckets.position_of(bucket));
    for (std::size_t q = 0; q < bucket.size(); ++q) {
      const std::uint32_t id = checked(bucket[q]);
      if (q + kLookahead < bucket.size()) ask_for(bucket[q + kLookahead]);
      if (noting) notes_[q] = notes_then_note(tables_.records[id].notes, position);
      const auto terms = prefix_of(id);
      for (std::size_t k = 0; k < terms.size(); ++k) {
        entries_.push_back(GroupEntry::of(terms[k], q, k > 0));
      }
    }
  }

  // The entries gathered by term in two passes over a table of one slot per
  // key, the groups in order of first appearance: only their members need
  // to be in order, and each group is sorted as it is paired. Entries alone
  // in their group pair with nothing and are dropped. The slots are zero
  // again afterwards.
  void group_by_slots() {
    if (slot_.empty()) slot_.assign(tables_.key_limit, 0);
    group_keys_.clear();
    group_fill_.clear();
    for (const GroupEntry& e : entries_) {
      std::uint32_t& s = slot_[e.key()];
      if (s == 0) {
        group_keys_.push_back(e.key());
        group_fill_.push_back(0);
        s = static_cast<std::uint32_t>(group_keys_.size());
      }
      ++group_fill_[s - 1];
    }
    constexpr std::size_t kDropped = ~std::size_t{0};
    std::size_t placed = 0;
    for (std::size_t& fill : group_fill_) {
      const std::size_t size = fill;
      fill = size > 1 ? placed : kDropped;
      if (size > 1) placed += size;
    }
    grouped_.resize(placed);
    for (const GroupEntry& e : entries_) {
      std::size_t& fill = group_fill_[slot_[e.key()] - 1];
      if (fill != kDropped) grouped_[fill++] = e;
    }
    for (const std::uint32_t key : group_keys_) slot_[key] = 0;
    entries_.swap(grouped_);
  }

  // The pairs of one group, all of one term. Sorted by largest rest first,
  // a member's partners with enough rest come first, so its checks stop at
  // the first that fails. A pair judged in an earlier bucket (by the notes)
  // is not judged again, and a pair that shares an earlier term is taken
  // in that term's group instead. The group, the notes and the limit are
  // held in locals: keep() may allocate, after which members of the walk
  // would be read again from memory.
  void pair_group(std::span<const std::uint32_t> bucket, std::span<GroupEntry> group, bool noting) {
    if (tables_.slotted) std::sort(group.begin(), group.end(), by_order);
    const std::uint32_t key = group[0].key();
    const double limit = tables_.limits.rest;
    const BucketNotes* const notes = notes_.data();
    for (std::size_t x = 0; x + 1 < group.size(); ++x) {
      const GroupEntry& ex = group[x];
      const std::uint32_t a = bucket[ex.position];
      const auto rest_a = static_cast<double>(ex.rest);
      for (std::size_t y = x + 1; y < group.size(); ++y) {
        const GroupEntry& ey = group[y];
        if (rest_a * ey.rest < limit) break;
        if (noting && noted_together(notes[ex.position], notes[ey.position])) continue;
        const std::uint32_t b = bucket[ey.position];
        if (ex.later && ey.later && meet_before(prefix_of(a), prefix_of(b), key)) continue;
        keep(a, b);
      }
    }
  }

  const SieveTables& tables_;
  PairRanges out_;
  std::vector<GroupEntry> entries_;
  std::vector<BucketNotes> notes_;
  // Per key, 1 + the index of its group in the bucket (0 when the bucket
  // has none yet); zero between buckets.
  std::vector<std::uint32_t> slot_;
  std::vector<std::uint32_t> group_keys_;
  std::vector<std::size_t> group_fill_;
  std::vector<GroupEntry> grouped_;
};

// The workers' ranges joined, range by range: each sorted and without
// repeats, so that joining them gives the pairs in (a, b) order. The
// workers' buffers are freed as they are read.
std::vector<std::vector<std::uint64_t>> join_ranges(std::vector<std::unique_ptr<BucketWalk>> walks,
                                                    std::size_t ranges) {
  std::vector<std::vector<std::uint64_t>> result(ranges);
  parallel_for(ranges, [&](std::size_t r) {
    std::vector<std::uint64_t>& pairs = result[r];
    std::size_t total = 0;
    for (const auto& walk : walks) total += walk->range(r).size();
    pairs.reserve(total);
    for (auto& walk : walks) {
      std::vector<std::uint64_t>& part = walk->range(r);
      pairs.insert(pairs.end(), part.begin(), part.end());
      std::vector<std::uint64_t>().swap(part);
    }
    PairSortScratch scratch;
    sort_unique(pairs, scratch);
  });
  return result;
}

}  // namespace

void set_prefix_heads(const PrefixKeys& prefixes, std::span<SieveRecord> records) {
  require_invariant(prefixes.offsets.size() == records.size() + 1, "prefix count mismatch");
  parallel_for(records.size(), [&](std::size_t id) {
    const auto terms = prefixes.of(id);
    SieveRecord& record = records[id];
    record.terms = static_cast<std::uint32_t>(terms.size());
    std::copy_n(terms.begin(), std::min(terms.size(), SieveRecord::kHeadTerms),
                record.head.begin());
  });
}

SieveLimits sieve_limits(std::size_t entries, float min_score) noexcept {
  return {least_reaching_bound(entries, min_score), sketch_limit(entries, min_score)};
}

std::vector<std::vector<std::uint64_t>> sieve_pairs(const BucketList& buckets,
                                                    const PrefixKeys& prefixes,
                                                    std::span<SieveRecord> records,
                                                    const SieveLimits& limits) {
  std::size_t key_limit = 0;
  for (const PrefixTerm& term : prefixes.terms) {
    key_limit = std::max(key_limit, std::size_t{term.key} + 1);
  }
  const SieveTables tables{buckets,
                           prefixes,
                           records,
                           limits,
                           std::clamp<std::size_t>(records.size() / kIdsPerRange, 1, kMaxRanges),
                           key_limit,
                           key_limit <= kMaxSlottedKeys,
                           notes_fit(buckets.length())};
  ScratchShelf<BucketWalk> shelf;
  parallel_for(buckets.parts(), [&](std::size_t part) {
    std::unique_ptr<BucketWalk> walk = shelf.take([&] { return BucketWalk(tables); });
    buckets.for_each_bucket(part,
                            [&](std::span<const std::uint32_t> bucket) { walk->sieve(bucket); });
    shelf.give(std::move(walk));
  });
  return join_ranges(shelf.drain(), tables.ranges);
}

}  // namespace lowlevel
