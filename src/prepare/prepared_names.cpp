#include "prepare/prepared_names.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/name_order.hpp"
#include "common/utf8.hpp"
#include "normalize/normalize.hpp"
#include "parallel/stop_token.hpp"
#include "parallel/worker_pool.hpp"

namespace lowlevel {

namespace {

// One slice of prepared inputs, written by one worker.
struct PreparedSlice {
  std::size_t begin = 0;  // input position of the slice's first name
  NameArena texts;
  std::vector<std::uint8_t> present;
};

// Shards of the deduplication, chosen by the top bits of a name's hash;
// inputs below kShardedInputs take one shard, where more would only add
// fixed costs to a small call.
constexpr int kShardBits = 8;
constexpr std::size_t kShardedInputs = std::size_t{1} << 15;

// Marks an input position with no prepared name.
constexpr std::size_t kAbsent = SIZE_MAX;

// Inputs handled between two looks at the stop flag: a slice is an eighth
// of a worker's share (all of it on one worker), which for millions of
// names is seconds of work.
constexpr std::size_t kInputsPerStopCheck = 1024;

}  // namespace

AliasTable AliasTable::build(const AliasMapping* mapping) {
  AliasTable table;
  if (mapping == nullptr || mapping->empty()) return table;
  // Sorting by the raw key makes "the last key wins" independent of the
  // order in which the caller's dict listed its entries.
  std::vector<const AliasMapping::value_type*> entries;
  entries.reserve(mapping->size());
  for (const auto& entry : *mapping) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* x, const auto* y) { return name_less(x->first, y->first); });
  for (const auto* entry : entries) {
    std::string canonical = normalize(entry->first);
    if (canonical.empty()) continue;
    for (const std::string& variant : entry->second) {
      std::string key = normalize(variant);
      if (key.empty()) continue;
      table.map_.insert_or_assign(std::move(key), canonical);
    }
  }
  return table;
}

const std::string* AliasTable::find(std::string_view normalized) const {
  const auto it = map_.find(normalized);
  return it == map_.end() ? nullptr : &it->second;
}

std::string_view truncate_utf8(std::string_view raw, std::uint64_t max_name_length) noexcept {
  if (raw.size() <= max_name_length) return raw;
  auto p = static_cast<std::size_t>(max_name_length);
  while (p > 0 && is_continuation_byte(static_cast<unsigned char>(raw[p]))) --p;
  return raw.substr(0, p);
}

bool prepare_name(std::string_view raw, std::uint64_t max_name_length, const AliasTable& aliases,
                  std::string& out) {
  normalize_into(truncate_utf8(raw, max_name_length), out);
  if (!out.empty() && !aliases.empty()) {
    // The canonical is already normalized and is used whole, even when it is
    // longer than max_name_length.
    if (const std::string* canonical = aliases.find(out)) out = *canonical;
  }
  return !out.empty();
}

PreparedNames prepare_names(const OptionalNames& names, std::uint64_t max_name_length,
                            const AliasTable& aliases) {
  PreparedNames prepared;
  const std::size_t n = names.size();
  prepared.original_to_unique.assign(n, kNoIndex);
  if (n == 0) return prepared;

  WorkerPool& pool = current_pool();
  const std::size_t chunks = slice_count(n, pool);
  std::vector<PreparedSlice> slices(chunks);
  const StopToken* stop = current_stop_token();
  pool.run(n, chunks, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    PreparedSlice& slice = slices[chunk];
    slice.begin = begin;
    slice.present.reserve(end - begin);
    std::string buffer;
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % kInputsPerStopCheck == 0) throw_if_stopped(stop);
      const bool present = names.has(i) && prepare_name(names[i], max_name_length, aliases, buffer);
      slice.texts.push_back(present ? std::string_view(buffer) : std::string_view());
      slice.present.push_back(present ? 1 : 0);
    }
  });

  // Deduplication in input order, in three steps so that the costly one runs
  // in parallel. Each prepared name is hashed and sent to one of 256
  // shards by its hash; each shard finds, for each of its names, the first
  // position holding the same text (names with equal texts meet in one
  // shard, and a shard visits its positions in ascending order). The final
  // pass in input order then only numbers the first occurrences.
  const int shard_bits = n >= kShardedInputs ? kShardBits : 0;
  const std::size_t shards = std::size_t{1} << shard_bits;
  const auto shard_of = [shard_bits](std::uint64_t hash) {
    return shard_bits == 0 ? std::size_t{0} : static_cast<std::size_t>(hash >> (64 - shard_bits));
  };
  std::vector<std::string_view> texts(n);
  std::vector<std::uint64_t> hashes(n);
  std::vector<std::uint32_t> shard_counts(chunks * shards, 0);
  parallel_for(chunks, [&](std::size_t chunk) {
    const PreparedSlice& slice = slices[chunk];
    std::uint32_t* counts = shard_counts.data() + chunk * shards;
    for (std::size_t k = 0; k < slice.present.size(); ++k) {
      if (!slice.present[k]) continue;
      const std::size_t position = slice.begin + k;
      texts[position] = slice.texts[k];
      hashes[position] = std::hash<std::string_view>{}(texts[position]);
      ++counts[shard_of(hashes[position])];
    }
  });
  // Cursor of each (slice, shard) pair in the shard-major position list.
  std::vector<std::size_t> shard_starts(shards + 1, 0);
  std::vector<std::size_t> cursors(chunks * shards);
  {
    std::size_t total = 0;
    for (std::size_t shard = 0; shard < shards; ++shard) {
      shard_starts[shard] = total;
      for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        cursors[chunk * shards + shard] = total;
        total += shard_counts[chunk * shards + shard];
      }
    }
    shard_starts[shards] = total;
  }
  std::vector<std::size_t> by_shard(shard_starts[shards]);
  parallel_for(chunks, [&](std::size_t chunk) {
    const PreparedSlice& slice = slices[chunk];
    std::size_t* cursor = cursors.data() + chunk * shards;
    for (std::size_t k = 0; k < slice.present.size(); ++k) {
      if (!slice.present[k]) continue;
      const std::size_t position = slice.begin + k;
      by_shard[cursor[shard_of(hashes[position])]++] = position;
    }
  });
  // first[p]: the first position whose text equals that of position p.
  std::vector<std::size_t> first(n, kAbsent);
  parallel_for(shards, [&](std::size_t shard) {
    const std::size_t begin = shard_starts[shard];
    const std::size_t end = shard_starts[shard + 1];
    std::size_t capacity = 16;
    while (capacity < 2 * (end - begin)) capacity *= 2;
    std::vector<std::size_t> table(capacity, kAbsent);
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t position = by_shard[k];
      const std::uint64_t hash = hashes[position];
      // The low bits pick the slot; the top bits already picked the shard.
      for (std::size_t slot = hash & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
        const std::size_t other = table[slot];
        if (other == kAbsent) {
          table[slot] = position;
          first[position] = position;
          break;
        }
        if (hashes[other] == hash && texts[other] == texts[position]) {
          first[position] = other;
          break;
        }
      }
    }
  });

  // Numbering in input order, in parallel too: each slice counts its first
  // occurrences and their bytes, so that running sums over the slices give
  // each slice its first id and the place of its first text; then every
  // later occurrence takes the id of its first, which the earlier step has
  // set wherever that lies.
  std::vector<std::size_t> first_id(chunks + 1, 0);
  std::vector<std::size_t> first_byte(chunks + 1, 0);
  parallel_for(chunks, [&](std::size_t chunk) {
    const PreparedSlice& slice = slices[chunk];
    for (std::size_t k = 0; k < slice.present.size(); ++k) {
      const std::size_t position = slice.begin + k;
      if (first[position] != position) continue;
      ++first_id[chunk + 1];
      first_byte[chunk + 1] += texts[position].size();
    }
  });
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    first_id[chunk + 1] += first_id[chunk];
    first_byte[chunk + 1] += first_byte[chunk];
  }
  if (first_id[chunks] > kNoIndex) {
    throw LimitError(
        "too many distinct names: at most 4294967295 distinct normalized names fit in "
        "32-bit indices");
  }
  prepared.unique_normalized.make_room(first_id[chunks], first_byte[chunks]);
  parallel_for(chunks, [&](std::size_t chunk) {
    const PreparedSlice& slice = slices[chunk];
    std::size_t id = first_id[chunk];
    std::size_t at = first_byte[chunk];
    for (std::size_t k = 0; k < slice.present.size(); ++k) {
      const std::size_t position = slice.begin + k;
      if (first[position] != position) continue;
      prepared.unique_normalized.place(id, at, texts[position]);
      prepared.original_to_unique[position] = static_cast<std::uint32_t>(id);
      at += texts[position].size();
      ++id;
    }
  });
  parallel_for(chunks, [&](std::size_t chunk) {
    const PreparedSlice& slice = slices[chunk];
    for (std::size_t k = 0; k < slice.present.size(); ++k) {
      const std::size_t position = slice.begin + k;
      const std::size_t earlier = first[position];
      if (earlier == kAbsent || earlier == position) continue;
      prepared.original_to_unique[position] = prepared.original_to_unique[earlier];
    }
  });
  return prepared;
}

}  // namespace lowlevel
