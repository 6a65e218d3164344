/*
 * Turns name lengths, measured in parallel, into offsets by a serial running sum, so parallel
 * copies write disjoint ranges.
 */
#include "scoring/stripped_names.hpp"

#include <cstddef>

#include "minhash/ngrams.hpp"
#include "parallel/worker_pool.hpp"

namespace lowlevel {

StrippedNames strip_all(const NameArena& names) {
  const std::size_t count = names.size();
  std::vector<std::size_t> offsets(count + 1, 0);
  parallel_for(count, [&](std::size_t i) { offsets[i + 1] = stripped_length(names[i]); });
  // Lengths 3, 0, 2 turn {0, 3, 0, 2} into {0, 3, 3, 5}; the empty name gets an empty range.
  for (std::size_t i = 0; i < count; ++i) offsets[i + 1] += offsets[i];
  StrippedNames out;
  out.bytes.resize(offsets[count]);
  parallel_for(
      count, [&](std::size_t i) { copy_without_spaces(names[i], out.bytes.data() + offsets[i]); });
  // Views come last: resizing bytes after this could leave them dangling.
  out.views.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.views[i] = std::string_view(out.bytes.data() + offsets[i], offsets[i + 1] - offsets[i]);
  }
  return out;
}

}  // namespace lowlevel
