/*
 * Turns each name into a sorted list of its distinct n-grams with counts and a Euclidean norm,
 * then scores every pair by walking two such lists side by side. The sorting in count_ngrams is
 * what lets the pair loop find common n-grams in one pass, without a lookup table. The lists hold
 * views and own no text, so the names and their stripped copies have to outlive the scoring.
 */
#include "pipeline/pairwise_cosines.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "minhash/ngrams.hpp"
#include "parallel/stop_token.hpp"

namespace lowlevel {

namespace {

// One name's n-grams with their counts, ascending by bytes.
struct NgramCounts {
  std::vector<std::pair<std::string_view, std::uint32_t>> terms;
  float norm = 0.0f;
};

NgramCounts count_ngrams(std::string_view text, std::size_t n) {
  const ByteNgrams ngrams = byte_ngrams(text, n);
  std::vector<std::string_view> windows;
  windows.reserve(ngrams.size());
  windows.insert(windows.end(), ngrams.begin(), ngrams.end());
  std::sort(windows.begin(), windows.end());
  NgramCounts out;
  // Each round consumes one run of equal windows. Sorted windows ab, ab, ba give (ab, 2) with j
  // stopping at 2, then (ba, 1), and a norm of sqrt(4 + 1).
  for (std::size_t i = 0; i < windows.size();) {
    std::size_t j = i + 1;
    while (j < windows.size() && windows[j] == windows[i]) ++j;
    out.terms.emplace_back(windows[i], static_cast<std::uint32_t>(j - i));
    i = j;
  }
  float sum_of_squares = 0.0f;
  for (const auto& term : out.terms) {
    const auto c = static_cast<float>(term.second);
    sum_of_squares = sum_of_squares + c * c;
  }
  out.norm = std::sqrt(sum_of_squares);
  return out;
}

}  // namespace

std::vector<ScoredPair> pairwise_count_cosines(const std::vector<std::string>& names,
                                               std::size_t ngram_size) {
  // Tested before the short-list return, so a zero size fails even for an empty list.
  require_invariant(ngram_size > 0, "n must be > 0");
  const std::size_t m = names.size();
  if (m <= 1) return {};

  // Sized once and never grown: moving a short string would leave views into its characters
  // dangling.
  std::vector<std::string> storage(m);
  std::vector<NgramCounts> counts(m);
  for (std::size_t k = 0; k < m; ++k) {
    counts[k] = count_ngrams(strip_spaces(names[k], storage[k]), ngram_size);
  }

  std::vector<ScoredPair> out;
  out.reserve(m * (m - 1) / 2);
  for (std::size_t a = 0; a + 1 < m; ++a) {
    // Small lists by design, but a large one is quadratic: a row at a time.
    check_stop();
    const auto& terms_a = counts[a].terms;
    for (std::size_t b = a + 1; b < m; ++b) {
      const auto& terms_b = counts[b].terms;
      // Starting from -0.0 keeps the sign of an empty sum negative, so a pair
      // with no common n-gram scores -0.0 rather than +0.0.
      float dot = -0.0f;
      std::size_t i = 0;
      std::size_t j = 0;
      // Advancing past the smaller term loses nothing, because both lists ascend without repeats.
      // For {ab:2, ba:1} and {ab:1, bc:1} only ab matches: dot is 2, the norms are sqrt(5) and
      // sqrt(2), and the score is about 0.632.
      while (i < terms_a.size() && j < terms_b.size()) {
        if (terms_a[i].first == terms_b[j].first) {
          dot = dot + static_cast<float>(terms_b[j].second) * static_cast<float>(terms_a[i].second);
          ++i;
          ++j;
        } else if (terms_a[i].first < terms_b[j].first) {
          ++i;
        } else {
          ++j;
        }
      }
      const float d = counts[b].norm * counts[a].norm;
      // A name without n-grams has norm 0, and dividing by it would give NaN.
      const float score = d > 0.0f ? dot / d : 0.0f;
      out.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), score});
    }
  }
  return out;
}

}  // namespace lowlevel
