#include "builder/scoring.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "builder/pools.hpp"
#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/prefetch.hpp"
#include "minhash/ngrams.hpp"
#include "tfidf/tfidf_model.hpp"

namespace lowlevel {

namespace {

// Largest vocabulary spread into a dense array per scoring slice (16 MiB of
// floats); larger ones, which only long n-grams over huge inputs reach, are
// scored by merging.
constexpr std::size_t kMaxScatteredVocabulary = std::size_t{1} << 22;

// What a pair needs to be ruled out without reading either vector.
//
// Terms are split once per call into rare ones (found in few names) and
// common ones. `rare_bits` has bit (id mod 128) set for each rare term of the
// vector, and `common_norm` is the Euclidean norm of its common terms,
// rounded up. When two vectors share no rare term (disjoint bits prove it),
// every product of their dot product comes from common terms, and by
// Cauchy-Schwarz the real dot product is at most common_norm(a) *
// common_norm(b). The float32 sum can exceed the real one only by its
// rounding, at most a relative (terms + 1) * 2^-24 where terms counts the
// products that are not zero, at most the entries of either vector. Large
// families of similar names share their common n-grams (the words they all
// have) but rarely a distinguishing one, so most of their pairs are settled
// here from 20 bytes each instead of a dot product.
struct PairBound {
  std::array<std::uint32_t, 4> rare_bits{};
  float common_norm = 0.0f;
};

// A term is rare when at most one name in kRareShare has it (and never
// below kMinRareDocuments names). The cut only decides how often the bound
// applies, never a result; this share was the best of those tried on
// generated lists of 100,000 and 1,000,000 names, where families grow with
// the list.
constexpr double kRareShare = 400.0;
constexpr double kMinRareDocuments = 8.0;

std::vector<PairBound> pair_bounds(const VectorTable& vectors, const TfIdfModel& model,
                                   std::size_t documents) {
  // idf = ln(N / df), so df <= cut exactly when idf >= ln(N / cut); terms
  // near the cut may land on either side, which is harmless.
  const double cut = std::max(static_cast<double>(documents) / kRareShare, kMinRareDocuments);
  const double rare_idf = std::log(static_cast<double>(documents) / cut);
  const std::vector<float>& idf = model.idf();
  std::vector<PairBound> bounds(vectors.size());
  parallel_for(vectors.size(), [&](std::size_t i) {
    PairBound& bound = bounds[i];
    double common = 0.0;
    for (const SparseEntry& e : vectors[i]) {
      if (static_cast<double>(idf[e.id]) >= rare_idf) {
        bound.rare_bits[(e.id / 32) % 4] |= std::uint32_t{1} << (e.id % 32);
      } else {
        common += static_cast<double>(e.weight) * static_cast<double>(e.weight);
      }
    }
    const double norm = std::sqrt(common);
    bound.common_norm = std::nextafter(static_cast<float>(norm), 2.0f);
  });
  return bounds;
}

// The bound of a row's first vector a, turned once per row into the one
// number each candidate b is compared with: b is ruled out when it shares
// no rare bit with a and common_norm(b) < common_limit. That means
// common_norm(a) * common_norm(b) * (1 + tolerance) + 1e-12 < min_score,
// where tolerance, twice the rounding allowance for a's entry count, covers
// any pair with a (no pair has more non-zero products than a has entries).
// The limit is computed with a further margin and rounded down to a float,
// so that its own roundings can only rule out less.
struct RowBound {
  std::array<std::uint32_t, 4> rare_bits{};
  float common_limit = 0.0f;
};

RowBound row_bound(const PairBound& a, std::size_t entries, float min_score) noexcept {
  const double tolerance = static_cast<double>(entries + 2) * 0x1p-22;
  const double limit = (static_cast<double>(min_score) - 2e-12) /
                       (static_cast<double>(a.common_norm) * (1.0 + tolerance)) *
                       (1.0 - 0x1p-40);
  RowBound row{a.rare_bits, 0.0f};
  // A limit that is not a positive number (nothing to rule out, or NaN)
  // stays 0, which no norm is below.
  if (limit > 0.0) {
    float rounded = limit < 3.0e38 ? static_cast<float>(limit) : 3.0e38f;
    if (static_cast<double>(rounded) > limit) rounded = std::nextafter(rounded, 0.0f);
    row.common_limit = rounded;
  }
  return row;
}

// True when the pair's score is certainly below the minimum. Both tests
// are computed and combined without a branch: which pairs pass follows no
// pattern a branch predictor could learn.
inline bool ruled_out(const RowBound& a, const PairBound& b) noexcept {
  const std::uint32_t shared = (a.rare_bits[0] & b.rare_bits[0]) |
                               (a.rare_bits[1] & b.rare_bits[1]) |
                               (a.rare_bits[2] & b.rare_bits[2]) |
                               (a.rare_bits[3] & b.rare_bits[3]);
  return (shared == 0) & (b.common_norm < a.common_limit);
}

// How far ahead in a row the offsets (and bounds) and then the entries of a
// candidate's vector are requested from memory.
constexpr std::size_t kPrefetchFar = 16;
constexpr std::size_t kPrefetchNear = 8;

// Slices of the bucket-ordered rows per worker: many small slices balance
// families of very different sizes.
constexpr std::size_t kSlicesPerWorker = 64;

inline bool pair_less(const ScoredPair& p, const ScoredPair& q) noexcept {
  return p.a != q.a ? p.a < q.a : p.b < q.b;
}

// Merges lists that are each sorted by (a, b) into one sorted list, pairing
// neighbours until one is left: the number of passes grows only with the
// logarithm of the number of lists.
std::vector<ScoredPair> merge_sorted(std::vector<std::vector<ScoredPair>> parts) {
  if (parts.empty()) return {};
  while (parts.size() > 1) {
    std::vector<std::vector<ScoredPair>> merged((parts.size() + 1) / 2);
    parallel_for(merged.size(), [&](std::size_t i) {
      if (2 * i + 1 == parts.size()) {
        merged[i] = std::move(parts[2 * i]);
        return;
      }
      const auto& x = parts[2 * i];
      const auto& y = parts[2 * i + 1];
      merged[i].resize(x.size() + y.size());
      std::merge(x.begin(), x.end(), y.begin(), y.end(), merged[i].begin(), pair_less);
      std::vector<ScoredPair>().swap(parts[2 * i]);
      std::vector<ScoredPair>().swap(parts[2 * i + 1]);
    });
    parts = std::move(merged);
  }
  return std::move(parts.front());
}

// Per-worker scratch for candidate rows. The `seen` array has one slot per
// id, so it is made once per worker, not once per slice.
struct RowScratch {
  RowScratch(std::size_t ids, std::size_t vocabulary) : seen(ids, 0), scattered(vocabulary) {}
  std::vector<std::uint32_t> seen;
  CandidateRow row;
  ScatteredVector scattered;
};

// Scratch objects handed from slice to slice: a slice takes one (or makes
// one when none is free) and gives it back, so there are never more than
// there are workers running at once.
template <class T>
class ScratchShelf {
 public:
  template <class Make>
  std::unique_ptr<T> take(Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return item;
      }
    }
    return std::make_unique<T>(make());
  }
  void give(std::unique_ptr<T> item) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(item));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

// The space-stripped names laid out in one buffer: one allocation for the
// whole call instead of one per name.
struct StrippedNames {
  std::vector<char> bytes;
  std::vector<std::string_view> views;
};

StrippedNames strip_all(const NameArena& names) {
  const std::size_t count = names.size();
  std::vector<std::size_t> offsets(count + 1, 0);
  parallel_for(count, [&](std::size_t i) { offsets[i + 1] = stripped_length(names[i]); });
  for (std::size_t i = 0; i < count; ++i) offsets[i + 1] += offsets[i];
  StrippedNames out;
  out.bytes.resize(offsets[count]);
  parallel_for(count, [&](std::size_t i) {
    copy_without_spaces(names[i], out.bytes.data() + offsets[i]);
  });
  out.views.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.views[i] = std::string_view(out.bytes.data() + offsets[i], offsets[i + 1] - offsets[i]);
  }
  return out;
}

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

std::vector<ScoredPair> score_candidates(const NameArena& unique_names, const LshIndex& index,
                                         std::size_t ngram_size, float min_score) {
  const std::size_t count = unique_names.size();
  if (count < 3) return {};

  const StrippedNames documents = strip_all(unique_names);
  const auto run_on_pool = [](std::size_t n, const std::function<void(std::size_t)>& body) {
    parallel_for(n, body);
  };
  const TfIdfModel model = TfIdfModel::fit(documents.views, ngram_size, run_on_pool);
  // Candidate rows are generated per first member and scored where they are
  // generated, so the full candidate list (which can be far larger than the
  // kept pairs) never exists.
  //
  // Rows are not visited in id order. The names that are in any bucket are
  // renumbered by their first bucket ("local" ids): the members of a family
  // of similar names mostly share that bucket, so they get neighbouring
  // local ids, and a row's candidates, their vectors and their bounds lie
  // close together in memory instead of anywhere in the tables. A row of
  // local id r lists the local ids above r, so every pair is still met once;
  // it is scored and reported under its original ids, smaller first. Names
  // in no bucket have no candidate and are not even vectorized.
  //
  // Slices of the local ids are small, and the workers take them in order,
  // so both work on the same family at once. Each slice sorts its kept
  // pairs; the sorted slices are then merged into ascending (a, b) order,
  // the order of sorting all candidates. Vector a is scattered once per row
  // and dotted with every b of the row; a vocabulary too large to spread
  // per worker falls back to merging. Both give the sum in ascending term
  // order, which does not depend on which of the two names is scattered.
  const BucketList& buckets = index.buckets();
  const std::vector<std::uint32_t> original = buckets.ids_by_first_bucket();
  const std::size_t locals = original.size();
  if (locals == 0) return {};
  std::vector<std::uint32_t> local_of(buckets.id_limit(), kNoIndex);
  for (std::size_t r = 0; r < locals; ++r) {
    require_invariant(original[r] < count, "candidate pair index out of range");
    local_of[original[r]] = static_cast<std::uint32_t>(r);
  }
  const BucketList rows = buckets.relabeled(local_of, locals, run_on_pool);
  std::vector<std::uint32_t>().swap(local_of);

  const VectorTable vectors(
      parallel_map<SparseVector>(
          locals, [&](std::size_t r) { return model.vectorize(documents.views[original[r]]); }),
      run_on_pool);
  // With a minimum of 0 every candidate is kept, so no bound can help.
  const std::vector<PairBound> bounds =
      min_score > 0.0f ? pair_bounds(vectors, model, count) : std::vector<PairBound>();
  const std::size_t vocabulary = model.vocabulary_size();
  const bool scatter = vocabulary <= kMaxScatteredVocabulary;

  WorkerPool& pool = current_pool();
  const std::size_t slices =
      pool.size() <= 1 ? 1 : std::min(locals, pool.size() * kSlicesPerWorker);
  std::vector<std::vector<ScoredPair>> parts(slices);
  ScratchShelf<RowScratch> shelf;
  pool.run(locals, slices, [&](std::size_t slice, std::size_t begin, std::size_t end) {
    std::vector<ScoredPair>& out = parts[slice];
    auto scratch = shelf.take([&] { return RowScratch(locals, scatter ? vocabulary : 0); });
    CandidateRow& candidates = scratch->row;
    const bool bounded = !bounds.empty();
    for (std::size_t r = begin; r < end; ++r) {
      const auto a = static_cast<std::uint32_t>(r);
      // A family's bounds are a few kilobytes in cache, so most candidates
      // are settled here, before any vector is read.
      const RowBound bound_a =
          bounded ? row_bound(bounds[a], vectors[a].size(), min_score) : RowBound{};
      rows.unsorted_candidates_of(
          a, candidates, scratch->seen,
          [&](std::uint32_t b) { return !bounded || !ruled_out(bound_a, bounds[b]); },
          [&](std::uint32_t b) {
            if (bounded) prefetch(&bounds[b]);
          });
      if (candidates.size == 0) continue;
      const std::span<const std::uint32_t> row(candidates.ids.data(), candidates.size);
      const std::span<const SparseEntry> x = vectors[a];
      if (scatter) scratch->scattered.load(x);
      for (std::size_t k = 0; k < row.size(); ++k) {
        const std::uint32_t b = row[k];
        // Candidates of a row are independent, so memory for the ones a
        // little ahead can be on its way while this one is scored.
        if (k + kPrefetchFar < row.size()) vectors.prefetch_offsets(row[k + kPrefetchFar]);
        if (k + kPrefetchNear < row.size()) vectors.prefetch_entries(row[k + kPrefetchNear]);
        const std::span<const SparseEntry> y = vectors[b];
        float score;
        if (scatter) {
          // Most pairs that reach this point are still far below the
          // minimum; the rough sum shows it without waiting on one long
          // chain of additions, and only the others are summed in order.
          if (min_score > 0.0f && y.size() <= ScatteredVector::kRoughDotMaxEntries) {
            const double rough = static_cast<double>(scratch->scattered.rough_dot(y));
            if (rough * ScatteredVector::rough_dot_slack(y.size()) + 1e-12 <
                static_cast<double>(min_score)) {
              continue;
            }
          }
          score = scratch->scattered.dot(y);
        } else {
          score = sparse_dot_views(x, y);
        }
        if (score >= min_score) {
          const std::uint32_t first = original[a];
          const std::uint32_t second = original[b];
          out.push_back(first < second ? ScoredPair{first, second, score}
                                       : ScoredPair{second, first, score});
        }
      }
    }
    std::sort(out.begin(), out.end(), pair_less);
    shelf.give(std::move(scratch));
  });
  return merge_sorted(std::move(parts));
}

std::vector<ScoredPair> pairwise_count_cosines(const std::vector<std::string>& names,
                                               std::size_t ngram_size) {
  require_invariant(ngram_size > 0, "n must be > 0");
  const std::size_t m = names.size();
  if (m <= 1) return {};

  std::vector<std::string> storage(m);
  std::vector<NgramCounts> counts(m);
  for (std::size_t k = 0; k < m; ++k) {
    counts[k] = count_ngrams(strip_spaces(names[k], storage[k]), ngram_size);
  }

  std::vector<ScoredPair> out;
  out.reserve(m * (m - 1) / 2);
  for (std::size_t a = 0; a + 1 < m; ++a) {
    const auto& terms_a = counts[a].terms;
    for (std::size_t b = a + 1; b < m; ++b) {
      const auto& terms_b = counts[b].terms;
      // Starting from -0.0 keeps the sign of an empty sum negative, so a pair
      // with no common n-gram scores -0.0 rather than +0.0.
      float dot = -0.0f;
      std::size_t i = 0;
      std::size_t j = 0;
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
      const float score = d > 0.0f ? dot / d : 0.0f;
      out.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), score});
    }
  }
  return out;
}

}  // namespace lowlevel
