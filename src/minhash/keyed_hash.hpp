// KeyedHash: the keyed 64-bit hash that turns an n-gram (byte form) or a band
// of signature values (word form) into one 64-bit number.
//
// Both forms are built from `fold`, the XOR of the two halves of a full
// 64 x 64 -> 128-bit product, so every output bit depends on every input bit
// of the multiplied words.
//
// The byte form reads the string in at most a few 64-bit words chosen by its
// length. Because every window of one name has the same length, MinHash picks
// the length case once per name (byte_length_case + hash_bytes_as) instead of
// once per window; hash_bytes is the same function with the case chosen at
// run time. The word form mixes the band index and then each word, and does
// not mix in the word count.
//
// Cost: a window of up to 16 bytes costs two 128-bit multiplies; longer ones
// one more per 16 bytes. A band costs rows + 2 multiplies. Nothing allocates.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lowlevel {

inline constexpr std::uint64_t kHashMul = 0x5851F42D4C957F2Dull;

namespace detail {

__extension__ typedef unsigned __int128 Uint128;

// Little-endian reads that do not depend on the host byte order; compilers
// turn the shifts into single loads on little-endian hosts.
inline std::uint64_t load_le(const unsigned char* p, std::size_t bytes) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}
inline std::uint64_t load_u64le(const unsigned char* p) noexcept {
  return load_le(p, 8);
}
inline std::uint64_t load_u32le(const unsigned char* p) noexcept {
  return load_le(p, 4);
}
inline std::uint64_t load_u16le(const unsigned char* p) noexcept {
  return load_le(p, 2);
}

}  // namespace detail

// Low 64 bits XOR high 64 bits of the 128-bit product x * y.
inline std::uint64_t fold(std::uint64_t x, std::uint64_t y) noexcept {
  const detail::Uint128 product = static_cast<detail::Uint128>(x) * y;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The four keys of the byte form.
struct ByteHashKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
  std::uint64_t k3 = 0;
};

enum class ByteLengthCase { kEmpty, kOne, kTwoOrThree, kFourToEight, kNineToSixteen, kLong };

constexpr ByteLengthCase byte_length_case(std::size_t length) noexcept {
  if (length > 16) return ByteLengthCase::kLong;
  if (length >= 9) return ByteLengthCase::kNineToSixteen;
  if (length >= 4) return ByteLengthCase::kFourToEight;
  if (length >= 2) return ByteLengthCase::kTwoOrThree;
  return length == 1 ? ByteLengthCase::kOne : ByteLengthCase::kEmpty;
}

// The byte form for a string whose length falls in `kCase`. The empty string
// (never an n-gram) is hashed without a mix step.
template <ByteLengthCase kCase>
inline std::uint64_t hash_bytes_as(const ByteHashKeys& keys, const unsigned char* s,
                                   std::size_t length) noexcept {
  std::uint64_t buffer = (keys.k1 + length) * kHashMul;
  const auto mix = [&](std::uint64_t x0, std::uint64_t x1) {
    buffer = std::rotl((buffer + keys.k0) ^ fold(x0 ^ keys.k2, x1 ^ keys.k3), 23);
  };
  using detail::load_u16le;
  using detail::load_u32le;
  using detail::load_u64le;
  if constexpr (kCase == ByteLengthCase::kLong) {
    mix(load_u64le(s + length - 16), load_u64le(s + length - 8));
    std::size_t p = 0;
    for (std::size_t r = length; r > 16; r -= 16, p += 16) {
      mix(load_u64le(s + p), load_u64le(s + p + 8));
    }
  } else if constexpr (kCase == ByteLengthCase::kNineToSixteen) {
    mix(load_u64le(s), load_u64le(s + length - 8));
  } else if constexpr (kCase == ByteLengthCase::kFourToEight) {
    mix(load_u32le(s), load_u32le(s + length - 4));
  } else if constexpr (kCase == ByteLengthCase::kTwoOrThree) {
    mix(load_u16le(s), s[length - 1]);
  } else if constexpr (kCase == ByteLengthCase::kOne) {
    mix(s[0], s[0]);
  }
  return std::rotl(fold(buffer, keys.k0), static_cast<int>(buffer & 63));
}

inline std::uint64_t hash_bytes(const ByteHashKeys& keys, std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  switch (byte_length_case(n)) {
    case ByteLengthCase::kEmpty: return hash_bytes_as<ByteLengthCase::kEmpty>(keys, s, n);
    case ByteLengthCase::kOne: return hash_bytes_as<ByteLengthCase::kOne>(keys, s, n);
    case ByteLengthCase::kTwoOrThree: return hash_bytes_as<ByteLengthCase::kTwoOrThree>(keys, s, n);
    case ByteLengthCase::kFourToEight:
      return hash_bytes_as<ByteLengthCase::kFourToEight>(keys, s, n);
    case ByteLengthCase::kNineToSixteen:
      return hash_bytes_as<ByteLengthCase::kNineToSixteen>(keys, s, n);
    case ByteLengthCase::kLong: return hash_bytes_as<ByteLengthCase::kLong>(keys, s, n);
  }
  return 0;
}

inline std::uint64_t hash_bytes(std::uint64_t k0, std::uint64_t k1, std::uint64_t k2,
                                std::uint64_t k3, std::string_view bytes) noexcept {
  return hash_bytes(ByteHashKeys{k0, k1, k2, k3}, bytes);
}

// The word form: band index j, then `count` words in order. Uses K0 and K1.
std::uint64_t hash_words(std::uint64_t k0, std::uint64_t k1, std::uint64_t j,
                         const std::uint64_t* words, std::size_t count) noexcept;

}  // namespace lowlevel
