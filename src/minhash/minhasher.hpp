// MinHasher: the seeded MinHash family that gives every name its signature.
//
// Permutation i maps an n-gram hash h to (a[i] * h + b[i]) mod (2^61 - 1),
// computed exactly; entry i of a signature is the minimum of permutation i
// over all n-grams of the space-stripped name, or kNoNgram when the name has
// no n-gram. a, b and the four n-gram hash keys are drawn from the parameter
// stream of `seed` (two draws per permutation, then the keys), so a signature
// depends only on the name, the n-gram size, the seed and num_perm.
//
// Cost: construction draws 2 * num_perm + 4 values. A signature costs one
// keyed hash per window plus windows * num_perm multiply-reduce steps; it
// allocates nothing for names up to a few hundred bytes.
//
// Ownership: the MinHasher owns its parameter lists; signatures are written
// into caller-owned buffers of num_perm() slots.
//
// Thread-safety: read-only after construction; any number of threads may
// compute signatures concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "minhash/keyed_hash.hpp"

namespace lowlevel {

inline constexpr std::uint64_t kMersenne61 = (std::uint64_t{1} << 61) - 1;
inline constexpr std::uint64_t kNoNgram = ~std::uint64_t{0};

// Masks XORed into the raw key draws, for K0..K3 in order. Shared with the
// band-hash keys of the LSH index.
inline constexpr std::uint64_t kKeyMasks[4] = {0x452821E638D01377ull, 0xBE5466CF34E90C6Cull,
                                               0xC0AC29B7C97C50DDull, 0x3F84D5B5B5470917ull};

namespace detail {

// (a * h + b) mod (2^61 - 1) for a, b < 2^61, exactly.
inline std::uint64_t permute(std::uint64_t a, std::uint64_t h, std::uint64_t b) noexcept {
  Uint128 x = static_cast<Uint128>(a) * h + b;
  x = (x >> 61) + (x & kMersenne61);
  x = (x >> 61) + (x & kMersenne61);
  auto v = static_cast<std::uint64_t>(x);
  return v >= kMersenne61 ? v - kMersenne61 : v;
}

}  // namespace detail

class MinHasher {
 public:
  // Throws InternalError "num_perm must be > 0" when num_perm is 0.
  MinHasher(std::uint64_t seed, std::size_t num_perm);

  std::size_t num_perm() const noexcept { return a_.size(); }
  const std::vector<std::uint64_t>& a() const noexcept { return a_; }
  const std::vector<std::uint64_t>& b() const noexcept { return b_; }
  const ByteHashKeys& keys() const noexcept { return keys_; }

  // Writes the signature of `name` for n-grams of `ngram_size` bytes into
  // out[0 .. num_perm()). Throws InternalError "n must be > 0" for size 0.
  void signature(std::string_view name, std::size_t ngram_size, std::uint64_t* out) const;

  std::vector<std::uint64_t> signature(std::string_view name, std::size_t ngram_size) const;

 private:
  template <ByteLengthCase kCase>
  void fold_windows(std::string_view text, std::size_t n, std::uint64_t* out) const noexcept;

  std::vector<std::uint64_t> a_;
  std::vector<std::uint64_t> b_;
  ByteHashKeys keys_;
};

}  // namespace lowlevel
