#include "minhash/chacha8.hpp"

#include <bit>

#include "minhash/keyed_hash.hpp"

namespace lowlevel {

namespace {

constexpr std::uint64_t kSeedIncrement = 0xA17654E46FBE17F3ull;

// "expand 32-byte k" read as four little-endian words.
constexpr std::uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// Laid out as the reference writes it, one add-xor-rotate per line.
// clang-format off
inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                          std::uint32_t& d) noexcept {
  a += b; d ^= a; d = std::rotl(d, 16);
  c += d; b ^= c; b = std::rotl(b, 12);
  a += b; d ^= a; d = std::rotl(d, 8);
  c += d; b ^= c; b = std::rotl(b, 7);
}
// clang-format on

}  // namespace

std::array<std::uint8_t, 32> expand_seed(std::uint64_t seed) noexcept {
  std::array<std::uint8_t, 32> key{};
  std::uint64_t state = seed;
  for (std::size_t w = 0; w < 8; ++w) {
    // The state is advanced before its word is taken, so seed 0 does not
    // start with a zero word.
    state = state * kHashMul + kSeedIncrement;
    const auto x = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    const std::uint32_t word = std::rotr(x, rot);
    for (std::size_t i = 0; i < 4; ++i) {
      key[4 * w + i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
  }
  return key;
}

namespace detail {

void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int rounds) noexcept {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

}  // namespace detail

ParamStream::ParamStream(std::uint64_t seed) noexcept {
  const std::array<std::uint8_t, 32> key = expand_seed(seed);
  for (std::size_t i = 0; i < 4; ++i) input_[i] = kSigma[i];
  for (std::size_t w = 0; w < 8; ++w) {
    input_[4 + w] = static_cast<std::uint32_t>(key[4 * w]) |
                    static_cast<std::uint32_t>(key[4 * w + 1]) << 8 |
                    static_cast<std::uint32_t>(key[4 * w + 2]) << 16 |
                    static_cast<std::uint32_t>(key[4 * w + 3]) << 24;
  }
  // Words 12-13 (block counter) and 14-15 (nonce) start at zero.
}

std::uint32_t ParamStream::next_word() noexcept {
  if (used_ == block_.size()) {
    detail::chacha_block(input_.data(), block_.data(), kParamStreamRounds);
    // The counter spans words 12 and 13 so the stream never repeats within
    // 2^64 blocks; the carry keeps it a true 64-bit counter.
    if (++input_[12] == 0) ++input_[13];
    used_ = 0;
  }
  return block_[used_++];
}

std::uint64_t ParamStream::next_u64() noexcept {
  const std::uint64_t low = next_word();
  const std::uint64_t high = next_word();
  return low | high << 32;
}

}  // namespace lowlevel
