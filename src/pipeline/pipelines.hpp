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
// scoring with a minimum above 0 reads each bucket member once and pairs
// only members that share a prefix term, judging such a pair by the
// product of their rests and a 64-byte sketch product, and computes a dot
// product only for the pairs that pass (scoring/README.md); with a minimum of 0 it
// scores every candidate pair, k(k - 1)/2 for a bucket of k names.
// Clustering is a union-find over the kept pairs plus the hub splitting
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

#include "cluster/cluster_ids.hpp"
#include "common/optional_names.hpp"
#include "lsh/lsh_index.hpp"
#include "lsh/signature_stage.hpp"
#include "pipeline/config.hpp"
#include "prepare/prepared_names.hpp"
#include "scoring/scoring.hpp"

namespace lowlevel {

// A call's candidate index: the LSH buckets and the prepared names.
struct CandidateIndex {
  LshIndex lsh;
  PreparedNames names;
};

struct CandidatePairsResult {
  std::vector<ScoredPair> pairs;
  PreparedNames names;
};

// The stages the two pipelines share, exposed for engine-level drivers
// (benchmarks, fuzzers) that time or exercise them one by one; the
// signature stage between them is signature_stage (lsh/signature_stage.hpp).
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
