#include "scoring/pair_sort.hpp"

#include <algorithm>
#include <cstring>
#include <span>

namespace lowlevel {

namespace {

// 11-bit digits: six cover 64 bits, and one digit's counts (16 KiB) stay in
// the first-level cache while a pass scatters.
constexpr int kDigitBits = 11;
constexpr std::size_t kRadix = std::size_t{1} << kDigitBits;
constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;
// Below this many values a comparison sort costs less than the counting.
constexpr std::size_t kRadixMin = 512;

std::size_t digit_of(std::uint64_t value, int digit) noexcept {
  return static_cast<std::size_t>(value >> (digit * kDigitBits)) & (kRadix - 1);
}

// Sorts `values` ascending, least significant digit first. A digit that is
// the same in every value (the high bits of a, which a range of first ids
// shares, and the bits above the largest id) leaves the order as it is and
// is skipped.
void radix_sort(std::span<std::uint64_t> values, PairSortScratch& scratch) {
  const std::size_t n = values.size();
  if (n < kRadixMin) {
    std::sort(values.begin(), values.end());
    return;
  }
  scratch.counts.assign(kRadix * kDigits, 0);
  std::size_t* counts = scratch.counts.data();
  for (const std::uint64_t v : values) {
    for (int d = 0; d < kDigits; ++d)
      ++counts[static_cast<std::size_t>(d) * kRadix + digit_of(v, d)];
  }
  if (scratch.buffer.size() < n) scratch.buffer.resize(n);
  std::uint64_t* from = values.data();
  std::uint64_t* to = scratch.buffer.data();
  for (int d = 0; d < kDigits; ++d) {
    std::size_t* count = counts + static_cast<std::size_t>(d) * kRadix;
    if (count[digit_of(from[0], d)] == n) continue;
    std::size_t start = 0;
    for (std::size_t k = 0; k < kRadix; ++k) {
      const std::size_t c = count[k];
      count[k] = start;
      start += c;
    }
    for (std::size_t i = 0; i < n; ++i) to[count[digit_of(from[i], d)]++] = from[i];
    std::swap(from, to);
  }
  if (from != values.data()) std::memcpy(values.data(), from, n * sizeof(std::uint64_t));
}

}  // namespace

void settle_unique(std::vector<std::uint64_t>& pairs, std::size_t settled,
                   PairSortScratch& scratch) {
  const std::size_t n = pairs.size();
  if (settled >= n) return;
  const std::span<std::uint64_t> tail(pairs.data() + settled, n - settled);
  radix_sort(tail, scratch);
  if (settled > 0) {
    // Merged from the back, so that the settled part is read before the
    // merge overwrites it; the tail waits in the scratch buffer.
    const std::size_t t = tail.size();
    if (scratch.buffer.size() < t) scratch.buffer.resize(t);
    std::memcpy(scratch.buffer.data(), tail.data(), t * sizeof(std::uint64_t));
    const std::uint64_t* b = scratch.buffer.data();
    std::size_t i = settled;
    std::size_t j = t;
    std::size_t out = n;
    while (j > 0) {
      if (i > 0 && pairs[i - 1] > b[j - 1]) {
        pairs[--out] = pairs[--i];
      } else {
        pairs[--out] = b[--j];
      }
    }
  }
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

}  // namespace lowlevel
