// The space-stripped unique names of a call: the documents of the TF-IDF
// model, laid out in one buffer (one allocation for the whole call instead
// of one per name).
//
// Cost: one pass to size, one to copy, both on the current pool; the
// buffer holds the names' bytes without their spaces. Ownership: the views
// point into `bytes`, so the struct must not be copied (moving a vector
// keeps its buffer). Thread-safety: immutable once built.
#pragma once

#include <string_view>
#include <vector>

#include "common/name_arena.hpp"

namespace lowlevel {

struct StrippedNames {
  std::vector<char> bytes;
  std::vector<std::string_view> views;
};

StrippedNames strip_all(const NameArena& names);

}  // namespace lowlevel
