// Name preparation: from the raw input list of a call to its unique names.
//
// Every input is truncated at a character boundary to max_name_length bytes,
// normalized and rewritten through the call's alias table; inputs that are
// absent or come out empty are set aside and equal results are merged in
// first-occurrence order. Everything later in a pipeline works on the unique
// names and maps back through original_to_unique.
//
// Cost: normalization dominates and runs as a parallel map on the current
// pool. Deduplication hashes every prepared name and resolves equal texts in
// 256 hash shards, both in parallel (one shard below 32,768 inputs), and so
// does the final numbering of first occurrences (slice by slice, after a
// running sum of each slice's count).
//
// Ownership: PreparedNames holds its own copies of the prepared texts; nothing
// in it refers to the inputs. AliasTable::build copies what it keeps from the
// mapping, which the caller may drop afterwards.
//
// Thread-safety: an AliasTable is only read after build and may be shared by
// any number of threads; prepare_name and truncate_utf8 are reentrant;
// prepare_names runs its maps on the pool current on the calling thread
// (pools.hpp) and returns when they are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/name_arena.hpp"
#include "common/optional_names.hpp"

namespace lowlevel {

// Canonical name -> variants, as the caller gave them (the binding fills it in
// the dict's own order; AliasTable::build sorts it, so that order carries no
// meaning).
using AliasMapping = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Normalized variant -> normalized canonical name. Built once per call and
// only read afterwards (concurrently, by the preparation workers).
class AliasTable {
 public:
  static AliasTable build(const AliasMapping* mapping);

  bool empty() const noexcept { return map_.empty(); }
  std::size_t size() const noexcept { return map_.size(); }
  // The canonical for a whole normalized name, or nullptr.
  const std::string* find(std::string_view normalized) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> map_;
};

struct PreparedNames {
  NameArena unique_normalized;                    // index = unique id
  std::vector<std::uint32_t> original_to_unique;  // kNoIndex where absent
};

// Truncates, normalizes and alias-rewrites one present input into `out`.
// Returns false when the result is empty.
bool prepare_name(std::string_view raw, std::uint64_t max_name_length, const AliasTable& aliases,
                  std::string& out);

// The largest prefix of `raw` of at most max_name_length bytes that ends on a
// character boundary.
std::string_view truncate_utf8(std::string_view raw, std::uint64_t max_name_length) noexcept;

// Prepares every input on the current pool and deduplicates the results in
// input order. Throws LimitError (the caller's input is too large, raised as
// ValueError) if there are more distinct names than 32-bit indices can number.
PreparedNames prepare_names(const OptionalNames& names, std::uint64_t max_name_length,
                            const AliasTable& aliases);

}  // namespace lowlevel
