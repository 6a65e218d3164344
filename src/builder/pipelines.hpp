// The native bodies of the module's list functions.
//
// Each takes plain converted arguments and returns a plain result; none
// touches Python, so the binding runs them with the GIL released. The
// parallel stages (preparation, signatures, scoring) each run on their own
// pool of max(n_threads, 1) workers when a thread count is given, otherwise
// on the process-wide default pool; everything else runs on the calling
// thread. Results never depend on the number of workers.
//
// Cost: preparation and signing are linear in the bytes of the names;
// scoring is linear in the candidate pairs the bands produce (a bucket of k
// names gives k(k - 1)/2), which is where a call with loose bands spends its
// time; clustering is a union-find over the kept pairs plus the hub splitting
// whose costs hub_split.hpp gives. Memory holds the prepared names, the
// filed band keys (12 bytes per name and band), the TF-IDF vectors and the
// kept pairs; signatures are dropped batch by batch as their keys are filed.
//
// Ownership: the functions read `names` and copy what they keep; the
// config, with its alias table, is taken by value and belongs to the call. A
// CandidateIndex owns its LSH buckets and prepared names; every result owns
// all its storage and refers to nothing the caller passed.
//
// Thread-safety: every function is reentrant. Concurrent calls share only
// the default pool, whose jobs interleave safely; the calling thread waits
// for each parallel stage to finish before it goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "builder/candidate_index.hpp"
#include "builder/prepare.hpp"
#include "builder/scoring.hpp"
#include "cluster/cluster_ids.hpp"
#include "common/optional_names.hpp"
#include "lsh/lsh_index.hpp"

namespace lowlevel {

// The defaults of the module's tuning parameters, for a caller that leaves
// one out. The binding and PipelineConfig both take them from here.
inline constexpr std::uint64_t kDefaultSeed = 0;
inline constexpr std::uint64_t kDefaultNgramSize = 3;
inline constexpr std::uint64_t kDefaultBands = 32;
inline constexpr std::uint64_t kDefaultRows = 4;
inline constexpr std::uint64_t kDefaultHubRadiusMax = 2;
inline constexpr std::uint64_t kDefaultDiameterCheckMinSize = 5;
inline constexpr std::uint64_t kDefaultMaxNameLength = 256;
inline constexpr float kDefaultThreshold = 0.85f;
inline constexpr float kDefaultMinScore = 0.0f;

// The converted parameters of a clustering or candidate-pairs call.
struct PipelineConfig {
  std::optional<std::uint64_t> n_threads;
  AliasTable aliases;
  std::uint64_t seed = kDefaultSeed;
  std::uint64_t ngram_size = kDefaultNgramSize;
  std::uint64_t lsh_bands = kDefaultBands;
  std::uint64_t lsh_rows = kDefaultRows;
  std::uint64_t hub_radius_max = kDefaultHubRadiusMax;
  std::uint64_t diameter_check_min_size = kDefaultDiameterCheckMinSize;
  std::uint64_t max_name_length = kDefaultMaxNameLength;
  float threshold = kDefaultThreshold;  // cluster_pipeline only
};

// Largest lsh_bands * lsh_rows (the MinHash signature length) accepted. Far
// beyond any useful tuning, small enough that the per-call parameters and a
// signature per worker always fit in memory.
inline constexpr std::uint64_t kMaxSignatureLength = 65536;

struct CandidatePairsResult {
  std::vector<ScoredPair> pairs;
  PreparedNames names;
};

// The stages the two pipelines share, exposed for engine-level drivers
// (benchmarks, fuzzers) that time or exercise them one by one; the
// signature stage between them is signature_stage (candidate_index.hpp).
PreparedNames prepare_stage(const OptionalNames& names, const PipelineConfig& config);
CandidateIndex build_index(const OptionalNames& names, const PipelineConfig& config);

// normalize() of every present entry, on the default pool, order kept.
OptionalNames normalize_list(const OptionalNames& names);

// Preparation, signatures, banding and scoring with min_score as minimum.
CandidatePairsResult candidate_pairs_pipeline(const OptionalNames& names, PipelineConfig config,
                                              float min_score);

// The full pipeline: candidate pairs scored against config.threshold, the
// threshold graph, hub splitting and cluster numbering.
ClusterResult cluster_pipeline(const OptionalNames& names, PipelineConfig config);

}  // namespace lowlevel
