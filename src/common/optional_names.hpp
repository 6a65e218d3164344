// OptionalNames: the input list of a call, one optional UTF-8 text per
// position, copied out of Python into one buffer.
//
// An absent entry (a Python None) stores an empty text and present = 0, so
// position i is always texts[i]. Read-only once built; safe to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/name_arena.hpp"

namespace lowlevel {

struct OptionalNames {
  NameArena texts;
  std::vector<std::uint8_t> present;

  std::size_t size() const noexcept { return present.size(); }
  bool has(std::size_t i) const noexcept { return present[i] != 0; }
  std::string_view operator[](std::size_t i) const noexcept { return texts[i]; }

  void push_back(std::string_view text) {
    texts.push_back(text);
    present.push_back(1);
  }
  void push_absent() {
    texts.push_back({});
    present.push_back(0);
  }
};

}  // namespace lowlevel
