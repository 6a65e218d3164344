#include "builder/scoring.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "builder/pair_bounds.hpp"
#include "builder/pools.hpp"
#include "builder/prefix_filter.hpp"
#include "builder/stripped_names.hpp"
#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/prefetch.hpp"
#include "common/scratch_shelf.hpp"
#include "tfidf/tfidf_model.hpp"

namespace lowlevel {

namespace {

// Largest vocabulary spread into a dense array per scoring slice (16 MiB of
// floats); larger ones, which only long n-grams over huge inputs reach, are
// scored by merging.
constexpr std::size_t kMaxScatteredVocabulary = std::size_t{1} << 22;

// How far ahead in a row the offsets (and bounds) and then the entries of a
// candidate's vector are requested from memory.
constexpr std::size_t kPrefetchFar = 16;
constexpr std::size_t kPrefetchNear = 8;

// Slices of the bucket-ordered rows per worker: many small slices balance
// families of very different sizes.
constexpr std::size_t kSlicesPerWorker = 64;

// Per-worker scratch for candidate rows. The `seen` array has one slot per
// id, so it is made once per worker, not once per slice.
struct RowScratch {
  RowScratch(std::size_t ids, std::size_t vocabulary) : seen(ids, 0), scattered(vocabulary) {}
  std::vector<std::uint32_t> seen;
  CandidateRow row;
  ScatteredVector scattered;
};

}  // namespace

std::vector<ScoredPair> score_candidates(const NameArena& unique_names, const LshIndex& index,
                                         std::size_t ngram_size, float min_score) {
  const std::size_t count = unique_names.size();
  if (count < 3) return {};

  const StrippedNames documents = strip_all(unique_names);
  const ParallelRunner run_on_pool = pool_runner();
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
  //
  // With a minimum above 0, the buckets are first cut by the names' prefix
  // terms, so that only partners that share one remain; names left in no
  // bucket drop out before they are vectorized for scoring.
  std::optional<BucketList> pruned;
  if (min_score > 0.0f && index.buckets().id_limit() <= count) {
    const std::optional<PrefixKeys> prefixes =
        prefix_keys(model, documents.views, count, min_score);
    if (prefixes) {
      pruned = index.buckets().split_by_keys(prefixes->offsets, prefixes->keys, run_on_pool);
    }
  }
  const BucketList& buckets = pruned ? *pruned : index.buckets();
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
  const std::optional<std::vector<NormSketch>> sketches =
      min_score > 0.0f ? norm_sketches(vectors) : std::nullopt;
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
    const bool bounded = sketches.has_value();
    for (std::size_t r = begin; r < end; ++r) {
      const auto a = static_cast<std::uint32_t>(r);
      // A family's sketches are a few kilobytes in cache, so most
      // candidates are settled here, before any vector is read.
      const std::uint32_t limit = bounded ? sketch_limit(vectors[a].size(), min_score) : 0;
      const NormSketch* sketch_a = bounded ? &(*sketches)[a] : nullptr;
      rows.unsorted_candidates_of(
          a, candidates, scratch->seen,
          [&](std::uint32_t b) {
            return !bounded || sketch_dot(*sketch_a, (*sketches)[b]) >= limit;
          },
          [&](std::uint32_t b) {
            if (bounded) prefetch(&(*sketches)[b]);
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
  return merge_sorted_pairs(std::move(parts));
}

}  // namespace lowlevel
