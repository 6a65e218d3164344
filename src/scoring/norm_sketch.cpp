#include "scoring/norm_sketch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "scoring/rounding_allowance.hpp"

namespace lowlevel {

std::optional<NormSketch> sketch_of(std::span<const SparseEntry> vector) noexcept {
  std::array<double, kSketchBlocks> squares{};
  // A short vector touches few of the blocks; only those are finished
  // below, with no branch per block on whether it is empty.
  std::uint64_t touched = 0;
  for (const SparseEntry& e : vector) {
    const auto w = static_cast<double>(e.weight);
    squares[e.id % kSketchBlocks] += w * w;
    touched |= std::uint64_t{1} << (e.id % kSketchBlocks);
  }
  // Past the error of the double sums and roots, and of the two products
  // below, so that every stored norm is at or above the real one.
  const double up = norm_round_up(vector.size()) * (1.0 + 0x1p-50);
  NormSketch sketch;
  for (; touched != 0; touched &= touched - 1) {
    const auto j = static_cast<std::size_t>(std::countr_zero(touched));
    const double scaled = std::sqrt(squares[j]) * up * kSketchScale;
    // The ceiling is at most 255 exactly when the value is (NaN is not);
    // it is then taken by truncation, which costs no call into the maths
    // library where the processor has no rounding instruction.
    if (!(scaled <= 255.0)) return std::nullopt;
    auto block = static_cast<std::uint32_t>(scaled);
    if (static_cast<double>(block) < scaled) ++block;
    sketch.blocks[j] = static_cast<std::uint8_t>(block);
  }
  return sketch;
}

std::uint32_t sketch_limit(std::size_t entries, float min_score) noexcept {
  const double limit = least_reaching_bound(entries, min_score) * (kSketchScale * kSketchScale);
  // A pair is ruled out when its integer sum is below the limit; rounding
  // the limit down can only rule out less. A limit of 0 (nothing to rule
  // out) stays 0, which no sum is below.
  if (!(limit > 0.0)) return 0;
  return static_cast<std::uint32_t>(std::min(std::floor(limit), 4.0e9));
}

}  // namespace lowlevel
