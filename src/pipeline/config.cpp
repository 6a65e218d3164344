#include "pipeline/config.hpp"

#include <charconv>
#include <cmath>

#include "common/errors.hpp"

namespace lowlevel {

void validate_config(const PipelineConfig& config, float score, ConfigCall call) {
  if (call == ConfigCall::kClusters) {
    validate_unit_interval(score, "threshold");
    validate_ngram_size(config.ngram_size);
  } else {
    validate_unit_interval(score, "min_score");
    if (config.ngram_size < 1 || config.lsh_bands < 1 || config.lsh_rows < 1) {
      throw ArgumentError("ngram_size, lsh_bands, lsh_rows must all be >= 1");
    }
  }
  validate_bands(config.lsh_bands, config.lsh_rows);
}

void validate_unit_interval(float value, std::string_view param) {
  if (value >= 0.0f && value <= 1.0f) return;
  throw ArgumentError(std::string(param) + " must be in [0.0, 1.0], got " + format_float32(value));
}

void validate_ngram_size(std::uint64_t ngram_size) {
  if (ngram_size < 1) throw ArgumentError("ngram_size must be >= 1");
}

void validate_bands(std::uint64_t bands, std::uint64_t rows) {
  if (bands < 1 || rows < 1) throw ArgumentError("lsh_bands and lsh_rows must both be >= 1");
  // The product is not bounded by the checks above; reject one that
  // overflows or could never be allocated before anything is built.
  const unsigned __int128 product = static_cast<unsigned __int128>(bands) * rows;
  if (product <= kMaxSignatureLength) return;
  throw ArgumentError("lsh_bands * lsh_rows must be at most " +
                      std::to_string(kMaxSignatureLength) + ", got " + std::to_string(bands) +
                      " * " + std::to_string(rows));
}

std::string format_float32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits that read back as the same float come from the
  // scientific form; they are then written out positionally, so 1e20 reads
  // 100000000000000000000 rather than the float's exact binary value.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string digits;
  bool negative = false;
  for (const char c : text.substr(0, e)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  // value = 0.d1d2d3... * 10^(exponent + 1)
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace lowlevel
