// The seeded parameter stream behind MinHash permutations and band-hash keys.
//
// A 64-bit seed is expanded into a 32-byte key by eight PCG32 (XSH-RR) output
// steps (expand_seed); the key drives the ChaCha stream cipher with 8 rounds,
// a 64-bit block counter starting at 0 and a 64-bit nonce of 0. ParamStream
// hands out the keystream two 32-bit words at a time, low word first, so the
// same seed yields the same values in every process and on every platform.
//
// chacha_block is the plain block function with the round count as a
// parameter, so it can be checked against published 20-round and 8-round
// vectors; it takes the full 16-word input state and therefore serves both
// the 64-bit-counter layout used here and the 32-bit-counter/96-bit-nonce
// layout of the IETF variant.
//
// Cost: one block (64 bytes, 8 draws) per 8 double-word draws; a stream is
// ~200 bytes of state and never allocates.
//
// Thread-safety: a ParamStream is a plain value owned by one thread;
// the free functions are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lowlevel {

inline constexpr int kParamStreamRounds = 8;

// Eight PCG32 output words of the states after successive advances from
// `seed`, as 32 little-endian bytes.
std::array<std::uint8_t, 32> expand_seed(std::uint64_t seed) noexcept;

namespace detail {

// out = (rounds applied to in) + in, word by word mod 2^32. `rounds` must be
// even (each double round is one column and one diagonal round).
void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int rounds) noexcept;

}  // namespace detail

class ParamStream {
 public:
  explicit ParamStream(std::uint64_t seed) noexcept;

  // The next two keystream words w, w' as w + 2^32 * w'. A draw may take the
  // last word of one block and the first of the next.
  std::uint64_t next_u64() noexcept;

 private:
  std::uint32_t next_word() noexcept;

  std::array<std::uint32_t, 16> input_{};
  std::array<std::uint32_t, 16> block_{};
  std::size_t used_ = 16;  // words of block_ already handed out
};

}  // namespace lowlevel
