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

// Where two prefixes, ascending by key, first share a key: its place in
// each, or x.size() when they share none.
std::pair<std::size_t, std::size_t> first_common(std::span<const PrefixTerm> x,
                                                 std::span<const PrefixTerm> y) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < x.size() && j < y.size() && x[i].key != y[j].key) {
    if (x[i].key < y[j].key) {
      ++i;
    } else {
      ++j;
    }
  }
  if (j == y.size()) i = x.size();
  return {i, j};
}

// Whether two prefixes, ascending by key, share a key below `key`.
bool meet_before(std::span<const PrefixTerm> x, std::span<const PrefixTerm> y,
                 std::uint32_t key) noexcept {
  const std::size_t i = first_common(x, y).first;
  return i < x.size() && x[i].key < key;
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
  const std::size_t ids = records.size();
  const std::size_t ranges = std::clamp<std::size_t>(ids / kIdsPerRange, 1, kMaxRanges);
  // One worker's pairs per range, and how many of them were already sorted
  // and without repeats. A pair shared by many buckets is met once per
  // bucket; a range is sorted and its repeats dropped whenever it has
  // doubled since, so repeats never hold more than about as much memory
  // as the distinct pairs do.
  struct Ranges {
    explicit Ranges(std::size_t count) : pairs(count), settled(count, 0) {}
    std::vector<std::vector<std::uint64_t>> pairs;
    std::vector<std::size_t> settled;
    PairSortScratch scratch;
  };
  ScratchShelf<Ranges> shelf;
  const auto checked = [&](std::uint32_t id) {
    require_invariant(id < ids && id + 1 < prefixes.offsets.size(),
                      "LSH bucket member out of range");
    return id;
  };
  const auto prefix_of = [&](std::uint32_t id) {
    const SieveRecord& record = records[id];
    return record.terms <= SieveRecord::kHeadTerms
               ? std::span<const PrefixTerm>(record.head.data(), record.terms)
               : prefixes.of(id);
  };
  const auto keep = [&](Ranges& out, std::uint32_t x, std::uint32_t y) {
    if (sketch_dot(records[x].sketch, records[y].sketch) < limits.sketch) return;
    const std::uint32_t a = std::min(x, y);
    const auto r = static_cast<std::size_t>(std::uint64_t{a} * ranges / ids);
    std::vector<std::uint64_t>& pairs = out.pairs[r];
    pairs.push_back(packed_pair(a, std::max(x, y)));
    if (pairs.size() >= 2 * out.settled[r] + kMinSettle) {
      settle_unique(pairs, out.settled[r], out.scratch);
      out.settled[r] = pairs.size();
    }
  };
  // One member's place in a group: the group's term in the high half of
  // `order` and, below it, the norm of the member's entries from that term
  // on, complemented so that larger norms order first (the bits of floats
  // >= 0 order as the floats do); its position in the bucket; and whether
  // the term is not its first prefix term (only a pair of two such entries
  // can share an earlier term). One integer comparison then orders a
  // bucket's entries.
  struct Entry {
    std::uint64_t order;
    std::uint32_t position;
    float rest;
    bool later;
    std::uint32_t key() const noexcept { return static_cast<std::uint32_t>(order >> 32); }
  };
  const auto entry_of = [](const PrefixTerm& term, std::size_t position, bool later) {
    const std::uint32_t rest_bits = ~std::bit_cast<std::uint32_t>(term.rest);
    return Entry{std::uint64_t{term.key} << 32 | rest_bits, static_cast<std::uint32_t>(position),
                 term.rest, later};
  };
  const bool can_note = notes_fit(buckets.length());
  std::size_t key_limit = 0;
  for (const PrefixTerm& term : prefixes.terms) {
    key_limit = std::max(key_limit, std::size_t{term.key} + 1);
  }
  const bool slotted = key_limit <= kMaxSlottedKeys;
  parallel_for(buckets.parts(), [&](std::size_t part) {
    std::unique_ptr<Ranges> out = shelf.take([&] { return Ranges(ranges); });
    std::vector<Entry> entries;
    std::vector<BucketNotes> notes;
    // Per key, 1 + the index of its group in the bucket (0 when the bucket
    // has none yet); zero again after each bucket.
    std::vector<std::uint32_t> slot;
    std::vector<std::uint32_t> group_keys;
    std::vector<std::size_t> group_fill;
    std::vector<Entry> grouped;
    buckets.for_each_bucket(part, [&](std::span<const std::uint32_t> bucket) {
      // The members' records lie anywhere in their table; asking for those
      // of the next buckets' members now lets the reads overlap with this
      // bucket's work (and a large bucket asks for its own members' ahead
      // of its loop over them).
      const auto ask_for = [&](std::uint32_t id) {
        if (id < ids) {
          const auto* record = reinterpret_cast<const char*>(&records[id]);
          prefetch(record);
          prefetch(record + 64);
        }
      };
      const std::uint32_t* next = bucket.data() + bucket.size() + 1;
      for (std::size_t q = 0; q < kLookahead; ++q) ask_for(next[q]);
      if (bucket.size() <= kMaxMergedBucket) {
        // The merge stops at the pair's first common key. Pairs of these
        // buckets are judged in every such bucket: noting and comparing
        // their members' notes costs more than the few repeats spare.
        for (std::size_t p = 0; p + 1 < bucket.size(); ++p) {
          const std::uint32_t x = checked(bucket[p]);
          const auto px = prefix_of(x);
          for (std::size_t q = p + 1; q < bucket.size(); ++q) {
            const std::uint32_t y = checked(bucket[q]);
            const auto py = prefix_of(y);
            const auto [i, j] = first_common(px, py);
            if (i == px.size()) continue;
            if (static_cast<double>(px[i].rest) * py[j].rest < limits.rest) continue;
            keep(*out, x, y);
          }
        }
        return;
      }
      entries.clear();
      const bool noting = can_note && bucket.size() >= kMinNotedBucket;
      notes.resize(bucket.size());
      const auto position = static_cast<std::uint32_t>(buckets.position_of(bucket));
      for (std::size_t q = 0; q < bucket.size(); ++q) {
        const std::uint32_t id = checked(bucket[q]);
        if (q + kLookahead < bucket.size()) ask_for(bucket[q + kLookahead]);
        if (noting) notes[q] = notes_then_note(records[id].notes, position);
        const auto terms = prefix_of(id);
        for (std::size_t k = 0; k < terms.size(); ++k) {
          entries.push_back(entry_of(terms[k], q, k > 0));
        }
      }
      // By term, then largest rest first, so that a member's partners with
      // enough rest come first. The groups themselves may come in any
      // order, so a table of slots gathers each term's entries in two
      // passes, and only groups of two or more are kept, each sorted as
      // it is walked.
      const auto by_order = [](const Entry& x, const Entry& y) { return x.order < y.order; };
      if (slotted) {
        if (slot.empty()) slot.assign(key_limit, 0);
        group_keys.clear();
        group_fill.clear();
        for (const Entry& e : entries) {
          std::uint32_t& s = slot[e.key()];
          if (s == 0) {
            group_keys.push_back(e.key());
            group_fill.push_back(0);
            s = static_cast<std::uint32_t>(group_keys.size());
          }
          ++group_fill[s - 1];
        }
        // Where each group of two or more starts; single entries pair
        // with nothing and are dropped.
        constexpr std::size_t kDropped = ~std::size_t{0};
        std::size_t placed = 0;
        for (std::size_t& fill : group_fill) {
          const std::size_t size = fill;
          fill = size > 1 ? placed : kDropped;
          if (size > 1) placed += size;
        }
        grouped.resize(placed);
        for (const Entry& e : entries) {
          std::size_t& fill = group_fill[slot[e.key()] - 1];
          if (fill != kDropped) grouped[fill++] = e;
        }
        for (const std::uint32_t key : group_keys) slot[key] = 0;
        entries.swap(grouped);
      } else {
        std::sort(entries.begin(), entries.end(), by_order);
      }
      for (std::size_t i = 0; i < entries.size();) {
        const std::uint32_t key = entries[i].key();
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j].key() == key) ++j;
        if (slotted) {
          std::sort(entries.begin() + static_cast<std::ptrdiff_t>(i),
                    entries.begin() + static_cast<std::ptrdiff_t>(j), by_order);
        }
        for (std::size_t x = i; x + 1 < j; ++x) {
          const std::uint32_t a = bucket[entries[x].position];
          const auto rest_a = static_cast<double>(entries[x].rest);
          for (std::size_t y = x + 1; y < j; ++y) {
            if (rest_a * entries[y].rest < limits.rest) break;
            // A pair judged in an earlier bucket is not judged again.
            if (noting && noted_together(notes[entries[x].position], notes[entries[y].position])) {
              continue;
            }
            const std::uint32_t b = bucket[entries[y].position];
            // A pair that shares several keys is taken at the first.
            if (entries[x].later && entries[y].later &&
                meet_before(prefix_of(a), prefix_of(b), key)) {
              continue;
            }
            keep(*out, a, b);
          }
        }
        i = j;
      }
    });
    shelf.give(std::move(out));
  });

  std::vector<std::unique_ptr<Ranges>> gathered = shelf.drain();
  std::vector<std::vector<std::uint64_t>> result(ranges);
  parallel_for(ranges, [&](std::size_t r) {
    std::vector<std::uint64_t>& pairs = result[r];
    std::size_t total = 0;
    for (const auto& worker : gathered) total += worker->pairs[r].size();
    pairs.reserve(total);
    for (auto& worker : gathered) {
      pairs.insert(pairs.end(), worker->pairs[r].begin(), worker->pairs[r].end());
      std::vector<std::uint64_t>().swap(worker->pairs[r]);
    }
    PairSortScratch scratch;
    sort_unique(pairs, scratch);
  });
  return result;
}

}  // namespace lowlevel
