// The engine's one text order: unsigned bytes, a proper prefix sorts first.
//
// Hub choice, cluster numbering and the order in which alias entries are
// applied all depend on it, so it is spelled out once here. std::string_view's
// operator< gives the same order (char_traits<char> compares as unsigned char
// even where char is signed); the named function keeps the dependency visible.
//
// Cost: one pass over the common prefix. Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <string_view>

namespace lowlevel {

inline bool name_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace lowlevel
