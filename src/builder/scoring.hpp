// The two pair-scoring operations of the engine.
//
// score_candidates is the scoring stage of the pipelines: it fits a TF-IDF
// model on the space-stripped unique names, vectorizes them, and keeps the
// LSH candidate pairs whose TF-IDF cosine reaches `min_score`. Pairs come out
// ascending by (a, b) whatever the thread count, because candidate rows are
// produced per first member a and the parallel slices over a are joined in
// order. Fewer than three unique names give no pairs and no work at all.
//
// pairwise_count_cosines scores every pair of a small list by the cosine of
// raw n-gram count vectors: no normalization of the names, no IDF, no LSH,
// no minimum. A pair with no common n-gram scores -0.0 (the dot product
// starts from -0.0), a pair involving a name without n-grams +0.0.
//
// Cost: score_candidates is linear in the names' bytes, plus for every
// candidate pair a check of a 20-byte bound and, for the pairs the bound
// cannot rule out, a dot product; its parallel steps (space stripping,
// fitting, vectorizing, scoring) run on the current pool (see
// builder/pools.hpp). pairwise_count_cosines is quadratic in the list length
// and runs on the calling thread.
//
// Ownership: both return plain vectors; all intermediates are released before
// returning. Thread-safety: pure functions of their arguments; the index must
// have finished filing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/name_arena.hpp"
#include "lsh/lsh_index.hpp"

namespace lowlevel {

struct ScoredPair {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  float score = 0.0f;
};

// Pairs of unique-name indices with score >= min_score (NaN never kept),
// ascending by (a, b). InternalError "n must be > 0" for ngram_size 0 (with at
// least three names), and "candidate pair index out of range" if the index
// holds an id that is not a unique name.
std::vector<ScoredPair> score_candidates(const NameArena& unique_names, const LshIndex& index,
                                         std::size_t ngram_size, float min_score);

// All m(m - 1)/2 pairs of input positions, in the order (0,1), (0,2), ...,
// (m-2,m-1). InternalError "n must be > 0" for ngram_size 0.
std::vector<ScoredPair> pairwise_count_cosines(const std::vector<std::string>& names,
                                               std::size_t ngram_size);

}  // namespace lowlevel
