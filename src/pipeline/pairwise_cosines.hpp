// pairwise_count_cosines: every pair of a small list of names scored by the
// cosine of raw n-gram count vectors, for explaining a cluster. No
// normalization of the names, no IDF, no LSH, no minimum. A pair with no
// common n-gram scores -0.0 (the dot product starts from -0.0), a pair
// involving a name without n-grams +0.0.
//
// Cost: quadratic in the list length, on the calling thread; room for all
// m(m - 1)/2 results is reserved up front. Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "scoring/scored_pair.hpp"

namespace lowlevel {

// All m(m - 1)/2 pairs of input positions, in the order (0,1), (0,2), ...,
// (m-2,m-1). InternalError "n must be > 0" for ngram_size 0.
std::vector<ScoredPair> pairwise_count_cosines(const std::vector<std::string>& names,
                                               std::size_t ngram_size);

}  // namespace lowlevel
