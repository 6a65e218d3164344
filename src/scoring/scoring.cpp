#include "scoring/scoring.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "common/errors.hpp"
#include "common/indices.hpp"
#include "common/prefetch.hpp"
#include "common/scratch_shelf.hpp"
#include "parallel/worker_pool.hpp"
#include "scoring/norm_sketch.hpp"
#include "scoring/pair_sieve.hpp"
#include "scoring/prefix_filter.hpp"
#include "scoring/rounding_allowance.hpp"
#include "scoring/scattered_vector.hpp"
#include "scoring/stripped_names.hpp"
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

// The score of x against y, or nothing when it is below min_score. With
// `scattered` (x spread over the vocabulary), most pairs that are still far
// below the minimum are shown to be by the rough sum, which does not wait
// on one long chain of additions, and only the others are summed in order.
// Without, the two lists are merged. Both give the sum in ascending term
// order, which does not depend on which of the two names is scattered.
inline std::optional<float> reaching_score(const ScatteredVector* scattered,
                                           std::span<const SparseEntry> x,
                                           std::span<const SparseEntry> y, float min_score) {
  float score;
  if (scattered != nullptr) {
    if (min_score > 0.0f &&
        !may_reach(static_cast<double>(scattered->rough_dot(y)), y.size(), min_score)) {
      return std::nullopt;
    }
    score = scattered->dot(y);
  } else {
    score = sparse_dot_views(x, y);
  }
  if (!(score >= min_score)) return std::nullopt;
  return score;
}

// Scores every LSH candidate pair, row by row: the pass for a minimum of 0,
// where every candidate is kept, and for the rare call where no bound can
// be proven. Candidate rows are generated per first member and scored where
// they are generated, so the full candidate list (which can be far larger
// than the kept pairs) never exists.
//
// Rows are not visited in id order. The names that are in any bucket are
// renumbered by their first bucket ("local" ids): the members of a family
// of similar names mostly share that bucket, so they get neighbouring local
// ids, and a row's candidates and their vectors lie close together in
// memory instead of anywhere in the tables. A row of local id r
// lists the local ids above r, so every pair is still met once; it is
// scored and reported under its original ids, smaller first. Names in no
// bucket have no candidate and are not even vectorized.
//
// Slices of the local ids are small, and the workers take them in order,
// so both work on the same family at once. Each slice sorts its kept
// pairs; the sorted slices are then merged into ascending (a, b) order, the
// order of sorting all candidates.
std::vector<ScoredPair> score_rows(const BucketList& buckets, const StrippedNames& documents,
                                   const TfIdfModel& model, float min_score) {
  const std::size_t count = documents.views.size();
  const std::vector<std::uint32_t> original = buckets.ids_by_first_bucket();
  const std::size_t locals = original.size();
  if (locals == 0) return {};
  const ParallelRunner run_on_pool = pool_runner();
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
    for (std::size_t r = begin; r < end; ++r) {
      const auto a = static_cast<std::uint32_t>(r);
      rows.unsorted_candidates_of(a, candidates, scratch->seen);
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
        const std::optional<float> score =
            reaching_score(scatter ? &scratch->scattered : nullptr, x, vectors[b], min_score);
        if (score) {
          const std::uint32_t first = original[a];
          const std::uint32_t second = original[b];
          out.push_back(first < second ? ScoredPair{first, second, *score}
                                       : ScoredPair{second, first, *score});
        }
      }
    }
    std::sort(out.begin(), out.end(), pair_less);
    shelf.give(std::move(scratch));
  });
  return merge_sorted_pairs(std::move(parts));
}

// Scores the pairs of the sieve, range by range of first ids. Only names in
// some pair are vectorized again, in id order; each range's pairs are
// ascending, so its output is too, and the ranges join in order.
std::vector<ScoredPair> score_sieved(const std::vector<std::vector<std::uint64_t>>& ranges,
                                     const StrippedNames& documents, const TfIdfModel& model,
                                     float min_score) {
  const std::size_t count = documents.views.size();
  std::vector<std::uint32_t> slot(count, 0);
  parallel_for(ranges.size(), [&](std::size_t r) {
    for (const std::uint64_t pair : ranges[r]) {
      std::atomic_ref<std::uint32_t>(slot[pair >> 32]).store(1, std::memory_order_relaxed);
      std::atomic_ref<std::uint32_t>(slot[pair & 0xFFFFFFFFu]).store(1, std::memory_order_relaxed);
    }
  });
  std::vector<std::uint32_t> original;
  for (std::size_t id = 0; id < count; ++id) {
    if (slot[id] != 0) {
      slot[id] = static_cast<std::uint32_t>(original.size());
      original.push_back(static_cast<std::uint32_t>(id));
    }
  }
  const VectorTable vectors(
      parallel_map<SparseVector>(
          original.size(),
          [&](std::size_t k) { return model.vectorize(documents.views[original[k]]); }),
      pool_runner());
  const std::size_t vocabulary = model.vocabulary_size();
  const bool scatter = vocabulary <= kMaxScatteredVocabulary;

  std::vector<std::vector<ScoredPair>> kept(ranges.size());
  ScratchShelf<ScatteredVector> shelf;
  parallel_for(ranges.size(), [&](std::size_t r) {
    const std::vector<std::uint64_t>& pairs = ranges[r];
    if (pairs.empty()) return;
    auto scattered = shelf.take([&] { return ScatteredVector(scatter ? vocabulary : 0); });
    std::vector<ScoredPair>& out = kept[r];
    std::uint32_t loaded = kNoIndex;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const auto a = static_cast<std::uint32_t>(pairs[k] >> 32);
      const auto b = static_cast<std::uint32_t>(pairs[k]);
      if (k + kPrefetchFar < pairs.size()) {
        vectors.prefetch_offsets(slot[static_cast<std::uint32_t>(pairs[k + kPrefetchFar])]);
      }
      if (k + kPrefetchNear < pairs.size()) {
        vectors.prefetch_entries(slot[static_cast<std::uint32_t>(pairs[k + kPrefetchNear])]);
      }
      const std::span<const SparseEntry> x = vectors[slot[a]];
      if (scatter && a != loaded) {
        scattered->load(x);
        loaded = a;
      }
      const std::optional<float> score =
          reaching_score(scatter ? scattered.get() : nullptr, x, vectors[slot[b]], min_score);
      if (score) out.push_back({a, b, *score});
    }
    shelf.give(std::move(scattered));
  });
  return join_parts(std::move(kept));
}

// The sieve's records, in one block of their alignment.
struct FreeRecords {
  void operator()(SieveRecord* records) const noexcept {
    ::operator delete(records, std::align_val_t{alignof(SieveRecord)});
  }
};
using RecordTable = std::unique_ptr<SieveRecord[], FreeRecords>;
static_assert(std::is_trivially_destructible_v<SieveRecord>);

// `count` empty sieve records, made on the pool: first touching hundreds
// of megabytes is mostly page faults, which the workers then share.
RecordTable empty_records(std::size_t count) {
  constexpr std::size_t kRecordsPerTask = 4096;
  RecordTable records(static_cast<SieveRecord*>(
      ::operator new(count * sizeof(SieveRecord), std::align_val_t{alignof(SieveRecord)})));
  parallel_for((count + kRecordsPerTask - 1) / kRecordsPerTask, [&](std::size_t task) {
    const std::size_t begin = task * kRecordsPerTask;
    std::uninitialized_value_construct_n(records.get() + begin,
                                         std::min(kRecordsPerTask, count - begin));
  });
  return records;
}

// The prefixes cut down to the terms `owned` accepts, each with its rest
// in the whole name.
PrefixKeys owned_prefixes(const PrefixKeys& prefixes, const OwnedTerm& owned) {
  PrefixKeys mine;
  mine.offsets.reserve(prefixes.offsets.size());
  mine.offsets.push_back(0);
  for (std::size_t id = 0; id + 1 < prefixes.offsets.size(); ++id) {
    for (const PrefixTerm& term : prefixes.of(id)) {
      if (owned(term.key)) mine.terms.push_back(term);
    }
    mine.offsets.push_back(mine.terms.size());
  }
  return mine;
}

// The sieve's pairs for a minimum above 0, or nothing when no bound can be
// proven. The sieve's per-name records (128 bytes a name) are gone when it
// returns, before the pairs are scored. With `owned`, the sieve pairs names
// only through the prefix terms it accepts, and then keeps the pairs whose
// first common prefix term it accepts (scoring/README.md, "Owned terms");
// vectors without a sketch then only cost the sieve that check, since the
// prefixes still prove what they prove.
std::optional<std::vector<std::vector<std::uint64_t>>> sieved_pairs(const StrippedNames& documents,
                                                                    const TfIdfModel& model,
                                                                    const BucketList& buckets,
                                                                    float min_score,
                                                                    const OwnedTerm& owned = {}) {
  const std::size_t count = documents.views.size();
  const RecordTable table = empty_records(count);
  const std::span<SieveRecord> records(table.get(), count);
  std::atomic<bool> unsketched{false};
  std::atomic<std::size_t> longest{0};
  const std::optional<PrefixKeys> prefixes = prefix_keys(
      model, documents.views, count, min_score,
      [&](std::size_t i, std::span<const SparseEntry> vector) {
        const std::optional<NormSketch> sketch = sketch_of(vector);
        if (sketch) {
          records[i].sketch = *sketch;
        } else {
          unsketched.store(true, std::memory_order_relaxed);
        }
        std::size_t seen = longest.load(std::memory_order_relaxed);
        while (vector.size() > seen && !longest.compare_exchange_weak(seen, vector.size())) {}
      });
  if (!prefixes || (unsketched.load() && !owned)) return std::nullopt;
  // The rounding allowance grows with a pair's entry count; the longest
  // vector's covers every pair.
  SieveLimits limits = sieve_limits(longest.load(), min_score);
  // A sketch limit of 0 rules nothing out, whatever the records hold.
  if (unsketched.load()) limits.sketch = 0;
  if (!owned) {
    set_prefix_heads(*prefixes, records);
    return sieve_pairs(buckets, *prefixes, records, limits);
  }
  const PrefixKeys mine = owned_prefixes(*prefixes, owned);
  set_prefix_heads(mine, records);
  std::vector<std::vector<std::uint64_t>> ranges = sieve_pairs(buckets, mine, records, limits);
  parallel_for(ranges.size(), [&](std::size_t r) {
    std::erase_if(ranges[r], [&](std::uint64_t pair) {
      const auto x = prefixes->of(static_cast<std::size_t>(pair >> 32));
      const auto y = prefixes->of(static_cast<std::size_t>(pair & 0xFFFFFFFFu));
      const std::size_t i = first_common(x, y).first;
      return i == x.size() || !owned(x[i].key);
    });
  });
  return ranges;
}

}  // namespace

std::vector<ScoredPair> score_candidates(const NameArena& unique_names, const LshIndex& index,
                                         std::size_t ngram_size, float min_score) {
  const std::size_t count = unique_names.size();
  if (count < 3) return {};

  const StrippedNames documents = strip_all(unique_names);
  const TfIdfModel model = TfIdfModel::fit(documents.views, ngram_size, pool_runner());
  return score_buckets(documents, model, index.buckets(), min_score);
}

std::vector<ScoredPair> score_buckets(const StrippedNames& documents, const TfIdfModel& model,
                                      const BucketList& buckets, float min_score) {
  // With a minimum above 0, the pairs that can reach it are sieved from the
  // buckets by prefix terms and sketches, made in one pass over the
  // vectors. Where no bound can be proven (a vector too long or too large
  // for it), every candidate is scored instead; the pairs kept are the same.
  if (min_score > 0.0f && buckets.id_limit() <= documents.views.size()) {
    if (const auto ranges = sieved_pairs(documents, model, buckets, min_score)) {
      return score_sieved(*ranges, documents, model, min_score);
    }
  }
  return score_rows(buckets, documents, model, min_score);
}

std::optional<std::vector<ScoredPair>> score_owned_buckets(const StrippedNames& documents,
                                                           const TfIdfModel& model,
                                                           const BucketList& buckets,
                                                           float min_score,
                                                           const OwnedTerm& owned) {
  require_invariant(min_score > 0.0f && static_cast<bool>(owned),
                    "owned pairs need a minimum above 0 and an owner");
  require_invariant(buckets.id_limit() <= documents.views.size(),
                    "candidate pair index out of range");
  const auto ranges = sieved_pairs(documents, model, buckets, min_score, owned);
  if (!ranges) return std::nullopt;
  return score_sieved(*ranges, documents, model, min_score);
}

}  // namespace lowlevel
