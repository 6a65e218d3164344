// The rounding allowance of the scorer's bounds: how far a float32 score can
// lie above a real bound on the dot product it sums, and the two ways a limit
// is drawn from it. Every limit that rules a pair out is computed here and
// nowhere else; why these constants suffice, and why each limit needs them,
// is argued in scoring/README.md ("Float32 rounding").
//
// Cost: a few double operations, inline. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <limits>

namespace lowlevel {

// A float32 sum, in any order, of at most `products` float32 products of
// weights >= 0, whose real sum (of the exact products) is at most B, is at
// most B * factor + absolute. Past kMaxAllowedProducts the factor is
// infinite: no limit then rules anything out.
struct RoundingAllowance {
  double factor = 1.0;
  double absolute = 0.0;
};

inline constexpr std::size_t kMaxAllowedProducts = std::size_t{1} << 22;

inline RoundingAllowance rounding_allowance(std::size_t products) noexcept {
  if (products > kMaxAllowedProducts) return {std::numeric_limits<double>::infinity(), 2e-12};
  return {1.0 + static_cast<double>(products + 2) * 0x1p-22, 2e-12};
}

// Whether a float32 score of at most `products` products can reach
// min_score when `bound` is at least the real sum it rounds. A pair is
// ruled out only on false; a NaN bound rules nothing out.
inline bool may_reach(double bound, std::size_t products, float min_score) noexcept {
  const RoundingAllowance allowance = rounding_allowance(products);
  return !(bound * allowance.factor * (1.0 + 0x1p-40) + allowance.absolute <
           static_cast<double>(min_score));
}

// The least real bound with which such a score can reach min_score: a pair
// whose bound lies below it is ruled out. 0 (nothing ruled out) when the
// minimum is within the absolute allowance of 0, is NaN, or when the
// products are too many.
inline double least_reaching_bound(std::size_t products, float min_score) noexcept {
  const RoundingAllowance allowance = rounding_allowance(products);
  const double least =
      (static_cast<double>(min_score) - allowance.absolute) / allowance.factor * (1.0 - 0x1p-40);
  return least > 0.0 ? least : 0.0;
}

// The factor that lifts a norm evaluated in double, the root of a sum of
// `terms` float32 squares, to at least the real norm.
inline double norm_round_up(std::size_t terms) noexcept {
  return 1.0 + static_cast<double>(terms + 2) * 0x1p-52;
}

// The least double sum of `terms` float32 squares, each squared and added
// in double, that can stand for a real sum of squares of at least bound^2:
// a sum below it proves the real norm below `bound`.
inline double least_reaching_squares(double bound, std::size_t terms) noexcept {
  return bound * bound / norm_round_up(terms) * (1.0 - 0x1p-40);
}

}  // namespace lowlevel
