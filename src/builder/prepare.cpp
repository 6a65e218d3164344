#include "builder/prepare.hpp"

#include <algorithm>
#include <cstring>

#include "builder/pools.hpp"
#include "common/errors.hpp"
#include "common/indices.hpp"
#include "normalize/normalize.hpp"

namespace lowlevel {

namespace {

bool bytes_less(const std::string& a, const std::string& b) noexcept {
  // Unsigned byte order with a proper prefix first; std::string's own
  // comparison goes through char_traits<char>, which also compares as
  // unsigned char, but saying so explicitly costs nothing.
  const std::size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return c != 0 ? c < 0 : a.size() < b.size();
}

// One slice of prepared inputs, written by one worker.
struct PreparedSlice {
  NameArena texts;
  std::vector<std::uint8_t> present;
};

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
                   [](const auto* x, const auto* y) { return bytes_less(x->first, y->first); });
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
  while (p > 0 && (static_cast<unsigned char>(raw[p]) & 0xC0u) == 0x80u) --p;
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
  pool.run(n, chunks, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    PreparedSlice& slice = slices[chunk];
    slice.present.reserve(end - begin);
    std::string buffer;
    for (std::size_t i = begin; i < end; ++i) {
      const bool present = names.has(i) && prepare_name(names[i], max_name_length, aliases, buffer);
      slice.texts.push_back(present ? std::string_view(buffer) : std::string_view());
      slice.present.push_back(present ? 1 : 0);
    }
  });

  // Views into the slices stay valid until the slices go, after the loop.
  struct ViewHash {
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string_view, std::uint32_t, ViewHash> seen;
  std::size_t position = 0;
  for (const PreparedSlice& slice : slices) {
    for (std::size_t k = 0; k < slice.present.size(); ++k, ++position) {
      if (!slice.present[k]) continue;
      const std::string_view text = slice.texts[k];
      const auto next = prepared.unique_normalized.size();
      const auto [it, inserted] = seen.try_emplace(text, static_cast<std::uint32_t>(next));
      if (inserted) {
        if (next >= kNoIndex) {
          throw LimitError(
              "too many distinct names: at most 4294967295 distinct normalized names fit in "
              "32-bit indices");
        }
        prepared.unique_normalized.push_back(text);
      }
      prepared.original_to_unique[position] = it->second;
    }
  }
  return prepared;
}

}  // namespace lowlevel
