// Index sentinels shared by the engine's 32-bit index vectors.
//
// Unique-name indices, cluster ids and vertex numbers are unsigned 32-bit.
// Vectors of them that may leave a slot empty (an input that has no unique
// name, a vertex not reached yet) mark the slot with kNoIndex, which is never
// a valid index because fewer than 2^32 names are ever indexed.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

namespace lowlevel {

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

}  // namespace lowlevel
