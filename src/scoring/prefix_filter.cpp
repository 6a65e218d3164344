#include "scoring/prefix_filter.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include "parallel/worker_pool.hpp"
#include "scoring/rounding_allowance.hpp"

namespace lowlevel {

namespace {

// A vector's weight in the call's term order.
struct RankedWeight {
  std::uint32_t rank = 0;
  float weight = 0.0f;
};

}  // namespace

// The position of the term when terms are sorted by idf, highest first,
// then by id.
std::vector<std::uint32_t> rarity_ranks(const TfIdfModel& model) {
  const std::vector<float>& idf = model.idf();
  std::vector<std::uint32_t> order(idf.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return idf[x] != idf[y] ? idf[x] > idf[y] : x < y;
  });
  std::vector<std::uint32_t> rank(idf.size());
  for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<std::uint32_t>(r);
  return rank;
}

namespace {

// The number of leading entries of `ranked` (ascending by rank) that form
// the prefix for `min_score`: the fewest such that the remaining entries
// cannot reach it against any stored vector (scoring/README.md, "Prefix
// filter"). All of them when the vector is too long for any allowance.
std::size_t prefix_length(std::span<const RankedWeight> ranked, float min_score) noexcept {
  const std::size_t m = ranked.size();
  const double lift = norm_round_up(m) * kNormCap;
  double suffix = 0.0;
  std::size_t p = m;
  while (p > 0) {
    const double w = static_cast<double>(ranked[p - 1].weight);
    const double next = suffix + w * w;
    if (may_reach(std::sqrt(next) * lift, m, min_score)) break;
    suffix = next;
    --p;
  }
  return p;
}

}  // namespace

std::optional<PrefixKeys> prefix_keys(const TfIdfModel& model,
                                      std::span<const std::string_view> documents,
                                      std::size_t count, float min_score,
                                      const VectorVisitor& each_vector) {
  const std::vector<std::uint32_t> rank = rarity_ranks(model);
  return prefix_keys(model, rank, documents, count, min_score, each_vector);
}

std::optional<PrefixKeys> prefix_keys(const TfIdfModel& model, std::span<const std::uint32_t> rank,
                                      std::span<const std::string_view> documents,
                                      std::size_t count, float min_score,
                                      const VectorVisitor& each_vector) {
  PrefixKeys out;
  out.offsets.assign(count + 1, 0);
  WorkerPool& pool = current_pool();
  const std::size_t slices = slice_count(count, pool);
  std::vector<std::vector<PrefixTerm>> parts(slices);
  std::atomic<bool> unbounded{false};
  pool.run(count, slices, [&](std::size_t slice, std::size_t begin, std::size_t end) {
    std::vector<RankedWeight> ranked;
    std::vector<PrefixTerm>& terms = parts[slice];
    std::vector<double> tail;
    for (std::size_t i = begin; i < end; ++i) {
      const SparseVector vector = model.vectorize(documents[i]);
      if (each_vector) each_vector(i, vector);
      ranked.clear();
      double squares = 0.0;
      for (const SparseEntry& e : vector) {
        ranked.push_back({rank[e.id], e.weight});
        squares += static_cast<double>(e.weight) * static_cast<double>(e.weight);
      }
      const double norm_bound = std::sqrt(squares) * norm_round_up(vector.size());
      if (!(norm_bound <= kNormCap)) unbounded.store(true, std::memory_order_relaxed);
      std::sort(ranked.begin(), ranked.end(),
                [](const RankedWeight& x, const RankedWeight& y) { return x.rank < y.rank; });
      const std::size_t length = prefix_length(ranked, min_score);
      const std::size_t before = terms.size();
      // Norms from each entry on, lifted past the error of their double
      // sums and roots, then rounded up to float.
      tail.assign(ranked.size() + 1, 0.0);
      for (std::size_t k = ranked.size(); k-- > 0;) {
        const auto w = static_cast<double>(ranked[k].weight);
        tail[k] = tail[k + 1] + w * w;
      }
      const double up = norm_round_up(ranked.size());
      for (std::size_t k = 0; k < length; ++k) {
        if (ranked[k].weight > 0.0f) {
          const double rest = std::sqrt(tail[k]) * up;
          auto rounded = static_cast<float>(rest);
          if (static_cast<double>(rounded) < rest) rounded = std::nextafter(rounded, 2.0f);
          terms.push_back({ranked[k].rank, rounded});
        }
      }
      out.offsets[i + 1] = terms.size() - before;
    }
  });
  if (unbounded.load()) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) out.offsets[i + 1] += out.offsets[i];
  out.terms.reserve(out.offsets[count]);
  for (auto& part : parts) {
    out.terms.insert(out.terms.end(), part.begin(), part.end());
    std::vector<PrefixTerm>().swap(part);
  }
  return out;
}

}  // namespace lowlevel
