// NormSketch: a 64-byte summary of a vector that bounds its dot product
// with any other, so that most candidate pairs are ruled out without
// reading either vector.
//
// Term ids are spread over 64 blocks (id mod 64), and the sketch holds the
// Euclidean norm of the vector's weights in each block, rounded up to a
// multiple of 1/kSketchScale; by Cauchy-Schwarz within each block, the
// real dot product of two vectors is at most sketch_dot / kSketchScale^2
// (scoring/README.md, "Norm sketches"). Shared terms land in the same
// block and count fully; unshared terms only where they happen to meet
// another in a block. Candidates paired by a shared rare term (the prefix
// filter's pairs) mostly share little else, and the sketch shows it in one
// pass over 64 bytes.
//
// Cost: sketch_of reads the vector once; 64 bytes per sketch. sketch_dot is
// 64 small products. Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tfidf/tfidf_model.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lowlevel {

inline constexpr std::size_t kSketchBlocks = 64;
// Block norms are stored as ceil(norm * kSketchScale), which fits a byte
// for every norm up to 255 / kSketchScale (1.012): stored vectors have
// norm 1 within rounding, or are all zero.
inline constexpr double kSketchScale = 252.0;

struct alignas(64) NormSketch {
  std::array<std::uint8_t, kSketchBlocks> blocks{};
};

// The sketch of one vector; empty when a block norm is too large to store,
// so that no bound would be proven.
std::optional<NormSketch> sketch_of(std::span<const SparseEntry> vector) noexcept;

// The smallest sketch_dot that a pair of vectors of at most `entries`
// entries needs to possibly reach min_score, drawn with the rounding
// allowance (scoring/rounding_allowance.hpp): pairs below it are ruled
// out. 0 (nothing ruled out) for a minimum of 0.
std::uint32_t sketch_limit(std::size_t entries, float min_score) noexcept;

// The sieve computes this for nearly every pair it meets, so on x86 it
// widens the bytes to 16 bits and lets one multiply-add form two products'
// sum at a time (at most 2 * 255^2, far inside 32 bits); compilers widen
// every product to 32 bits on their own, twice the instructions. The sum
// is the same integer either way.
inline std::uint32_t sketch_dot(const NormSketch& x, const NormSketch& y) noexcept {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (std::size_t j = 0; j < kSketchBlocks; j += 16) {
    const __m128i u = _mm_load_si128(reinterpret_cast<const __m128i*>(x.blocks.data() + j));
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(y.blocks.data() + j));
    sum =
        _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi8(u, zero), _mm_unpacklo_epi8(v, zero)));
    sum =
        _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpackhi_epi8(u, zero), _mm_unpackhi_epi8(v, zero)));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
#else
  std::uint32_t sum = 0;
  for (std::size_t j = 0; j < kSketchBlocks; ++j) {
    sum += static_cast<std::uint32_t>(x.blocks[j]) * static_cast<std::uint32_t>(y.blocks[j]);
  }
  return sum;
#endif
}

}  // namespace lowlevel
