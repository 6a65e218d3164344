#include "builder/pair_bounds.hpp"

#include <algorithm>
#include <cmath>

namespace lowlevel {

std::optional<NormSketch> sketch_of(std::span<const SparseEntry> vector) noexcept {
  std::array<double, kSketchBlocks> squares{};
  for (const SparseEntry& e : vector) {
    const auto w = static_cast<double>(e.weight);
    squares[e.id % kSketchBlocks] += w * w;
  }
  // Double sums and roots of float32 squares err by a relative
  // (entries + 2) * 2^-52 at most; rounding up past that keeps every
  // stored norm at or above the real one.
  const double up = (1.0 + static_cast<double>(vector.size() + 2) * 0x1p-52) * (1.0 + 0x1p-50);
  NormSketch sketch;
  for (std::size_t j = 0; j < kSketchBlocks; ++j) {
    // Most blocks of a short vector are empty and stay 0.
    if (squares[j] == 0.0) continue;
    const double scaled = std::ceil(std::sqrt(squares[j]) * up * kSketchScale);
    if (!(scaled <= 255.0)) return std::nullopt;
    sketch.blocks[j] = static_cast<std::uint8_t>(scaled);
  }
  return sketch;
}

std::uint32_t sketch_limit(std::size_t entries, float min_score) noexcept {
  const double tolerance = static_cast<double>(entries + 2) * 0x1p-22;
  const double limit = (static_cast<double>(min_score) - 2e-12) / (1.0 + tolerance) *
                       (kSketchScale * kSketchScale) * (1.0 - 0x1p-40);
  // A pair is ruled out when its integer sum is below the limit; rounding
  // the limit down can only rule out less. A limit that is not a positive
  // number (nothing to rule out, or NaN) stays 0, which no sum is below.
  if (!(limit > 0.0)) return 0;
  return static_cast<std::uint32_t>(std::min(std::floor(limit), 4.0e9));
}

}  // namespace lowlevel
