// score_candidates: the scoring stage of the pipelines.
//
// It fits a TF-IDF model on the space-stripped unique names, vectorizes
// them, and keeps the LSH candidate pairs whose TF-IDF cosine reaches
// `min_score`. Pairs come out ascending by (a, b) whatever the thread
// count, because the pairs are scored in pieces that each sort what they
// keep, and the pieces are joined in a fixed order. Fewer than three unique
// names give no pairs and no work at all.
//
// With a minimum above 0, a pair is only looked at when the two names share
// a bucket and a prefix term, and only scored when their block-norm sketches
// do not rule it out (scoring/pair_sieve.hpp); every pair that can reach the
// minimum passes both (scoring/README.md), so the rest of a bucket's pairs
// never cost more than a 64-byte product, and most cost nothing. With a
// minimum of 0 every candidate is kept, and all are visited row by row.
//
// Cost: linear in the names' bytes for stripping, fitting and vectorizing;
// then, above 0, a sort of each bucket's prefix terms, a sketch product per
// pair that shares one, a sort of the pairs that pass and a dot product for
// each; at 0, a dot product per candidate pair. Every step runs on the
// current pool (see parallel/worker_pool.hpp).
//
// Ownership: returns a plain vector; all intermediates are released before
// returning. Thread-safety: a pure function of its arguments; the index must
// have finished filing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/name_arena.hpp"
#include "lsh/lsh_index.hpp"
#include "scoring/prefix_filter.hpp"
#include "scoring/scored_pair.hpp"
#include "scoring/stripped_names.hpp"
#include "tfidf/tfidf_model.hpp"

namespace lowlevel {

// Pairs of unique-name indices with score >= min_score (NaN never kept),
// ascending by (a, b). InternalError "n must be > 0" for ngram_size 0 (with at
// least three names), and "candidate pair index out of range" if the index
// holds an id that is not a unique name.
std::vector<ScoredPair> score_candidates(const NameArena& unique_names, const LshIndex& index,
                                         std::size_t ngram_size, float min_score);

// The scoring of score_candidates once its model is made: the pairs of
// `buckets` (ids index `documents`, the space-stripped names) whose cosine
// under `model` reaches min_score, ascending by (a, b). A caller that holds
// only some of the names, with a model made from the document frequencies of
// all of them, gets exactly the scores score_candidates gives those pairs.
// No minimum name count applies here; "candidate pair index out of range"
// if a bucket holds an id beyond the documents.
std::vector<ScoredPair> score_buckets(const StrippedNames& documents, const TfIdfModel& model,
                                      const BucketList& buckets, float min_score);

// Whether the pairs whose first common prefix term has rank `key`
// (scoring/prefix_filter.hpp) are the caller's to score. Called from the
// pool's workers at once.
using OwnedTerm = std::function<bool(std::uint32_t key)>;

// score_buckets for a minimum above 0, keeping only the pairs whose first
// common prefix term `owned` accepts: a caller that splits the terms among
// several calls (the Spark plan) gets, over all calls, exactly the pairs and
// scores of score_buckets. The sieve pairs names only through the terms
// this call owns (scoring/README.md, "Owned terms"). Nothing when a
// vector's norm is too large for the prefix bound (scoring/README.md,
// "Prefix filter"), where no prefix is proven.
std::optional<std::vector<ScoredPair>> score_owned_buckets(const StrippedNames& documents,
                                                           const TfIdfModel& model,
                                                           const BucketList& buckets,
                                                           float min_score, const OwnedTerm& owned);

}  // namespace lowlevel
