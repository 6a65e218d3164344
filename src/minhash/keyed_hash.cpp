#include "minhash/keyed_hash.hpp"

namespace lowlevel {

std::uint64_t hash_words(std::uint64_t k0, std::uint64_t k1, std::uint64_t j,
                         const std::uint64_t* words, std::size_t count) noexcept {
  // The band index goes in first so that equal rows in different bands give
  // different keys; all bands share one bucket map.
  std::uint64_t buffer = fold(k1 ^ j, kHashMul);
  for (std::size_t i = 0; i < count; ++i) buffer = fold(buffer ^ words[i], kHashMul);
  return std::rotl(fold(buffer, k0), static_cast<int>(buffer & 63));
}

}  // namespace lowlevel
