/*
 * Chains the stages of a call: names are prepared, their unique forms are signed into LSH buckets,
 * candidates from the buckets are scored, and for clustering the kept pairs become graph edges. A
 * CandidateIndex carries buckets and names together, because scoring needs the same unique names
 * that were signed. The stop flag is looked at between stages, so a stopped call does not begin
 * the next one. normalize_list stands apart and only cuts, normalizes and rejoins a list.
 */
#include "pipeline/pipelines.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "cluster/build_clusters.hpp"
#include "lsh/lsh_index.hpp"
#include "normalize/normalize.hpp"
#include "parallel/stop_token.hpp"
#include "parallel/worker_pool.hpp"

namespace lowlevel {

namespace {

// Names normalized between two looks at the stop flag: a few hundred
// microseconds of work, so the look costs nothing measurable.
constexpr std::size_t kNamesPerStopCheck = 1024;

}  // namespace

// The empty case returns before the StagePool is built, so no thread is started for it. Otherwise
// the pool is current while prepare_names runs and is joined on return.
PreparedNames prepare_stage(const OptionalNames& names, const PipelineConfig& config) {
  if (names.size() == 0) return {};
  StagePool pool(config.n_threads, Stage::kPreparation);
  return prepare_names(names, config.max_name_length, config.aliases);
}

// Preparation has to come first, since signature_stage reads the unique names it leaves in the
// index. That stage receives the thread count itself, so no StagePool is made around it here.
CandidateIndex build_index(const OptionalNames& names, const PipelineConfig& config) {
  CandidateIndex index{LshIndex(config.seed, static_cast<std::size_t>(config.lsh_bands),
                                static_cast<std::size_t>(config.lsh_rows)),
                       {}};
  index.names = prepare_stage(names, config);
  check_stop();
  signature_stage(index.names.unique_normalized, config.n_threads,
                  static_cast<std::size_t>(config.ngram_size), index.lsh);
  check_stop();
  return index;
}

namespace {

std::vector<ScoredPair> scoring_stage(const CandidateIndex& index, const PipelineConfig& config,
                                      float min_score) {
  if (index.names.unique_normalized.empty()) return {};
  StagePool pool(config.n_threads, Stage::kScoring);
  return score_candidates(index.names.unique_normalized, index.lsh,
                          static_cast<std::size_t>(config.ngram_size), min_score);
}

}  // namespace

OptionalNames normalize_list(const OptionalNames& names) {
  const std::size_t n = names.size();
  OptionalNames out;
  if (n == 0) return out;
  // Uses the default pool directly, so a StagePool active on the calling thread has no effect
  // here.
  WorkerPool& pool = default_pool();
  const std::size_t chunks = slice_count(n, pool);
  // One slot per slice lets the tasks append without a lock, and joining the slots in index order
  // restores the input order.
  std::vector<OptionalNames> slices(chunks);
  const StopToken* stop = current_stop_token();
  pool.run(n, chunks, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
    OptionalNames& slice = slices[chunk];
    slice.present.reserve(end - begin);
    std::string buffer;
    for (std::size_t i = begin; i < end; ++i) {
      // Counted from the start of the slice, so each slice looks at the flag before its first
      // name: a slice beginning at 5000 looks at 5000, 6024 and so on.
      if ((i - begin) % kNamesPerStopCheck == 0) throw_if_stopped(stop);
      if (names.has(i)) {
        normalize_into(names[i], buffer);
        slice.push_back(buffer);
      } else {
        slice.push_absent();
      }
    }
  });
  std::size_t bytes = 0;
  for (const auto& slice : slices) bytes += slice.texts.total_bytes();
  out.texts.reserve(n, bytes);
  out.present.reserve(n);
  for (auto& slice : slices) {
    for (std::size_t k = 0; k < slice.size(); ++k) {
      // Absent entries are copied as well, text slot and flag, so that both members of out stay
      // aligned by position.
      out.texts.push_back(slice.texts[k]);
      out.present.push_back(slice.present[k]);
    }
    slice = OptionalNames();
  }
  return out;
}

CandidatePairsResult candidate_pairs_pipeline(const OptionalNames& names, PipelineConfig config,
                                              float min_score) {
  CandidateIndex index = build_index(names, config);
  CandidatePairsResult result;
  // Scoring reads index.names, so it must finish before the names are moved out below. The pairs
  // refer to positions among the unique names, which is why the result carries both.
  result.pairs = scoring_stage(index, config, min_score);
  result.names = std::move(index.names);
  return result;
}

ClusterResult cluster_pipeline(const OptionalNames& names, PipelineConfig config) {
  // Declared outside the block because they are needed after the index is gone.
  PreparedNames prepared;
  std::vector<Edge> edges;
  {
    // The index (buckets, MinHash parameters) goes before the graph is built.
    CandidateIndex index = build_index(names, config);
    const std::vector<ScoredPair> kept = scoring_stage(index, config, config.threshold);
    check_stop();
    edges.reserve(kept.size());
    // Scores are dropped here: the threshold was already applied as the minimum in scoring_stage.
    for (const ScoredPair& pair : kept) edges.push_back(Edge{pair.a, pair.b});
    prepared = std::move(index.names);
  }
  // pool_runner looks up the current pool when it is called, so this pool has to be alive while
  // the clusters are built.
  StagePool pool(config.n_threads, Stage::kClustering);
  return build_clusters_from_edges(prepared.unique_normalized.size(), edges,
                                   prepared.unique_normalized, prepared.original_to_unique,
                                   config.hub_radius_max, config.diameter_check_min_size,
                                   pool_runner());
}

}  // namespace lowlevel
