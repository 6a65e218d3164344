// The pipeline's stages one by one, for a caller that spreads them over
// many machines (the Spark plan): each takes a part of the data, runs the
// very engine code of cluster_pipeline on it and returns plain arrays that
// can be shipped, summed or joined. Put together in the order below they
// give the ClusterResult of cluster_pipeline, bit for bit:
//
//   prepare_part       - truncation, normalization, aliases, per input;
//   band_keys_part     - the `bands` LSH keys of each unique name; two names
//                        are candidates when they share one;
//   frequencies_part   - document frequencies of the part's unique names,
//                        summed over all parts by the caller;
//   score_bucket_part  - the pairs of some buckets that reach the minimum,
//                        scored by the model of the summed frequencies;
//   cluster_edges_part - components, hub splitting and canonical names of a
//                        set of kept edges (a whole graph or whole
//                        components of it).
//
// Above a minimum of 0, prefix_routes_part and score_routed_part can take
// the place of band keys and bucket scoring: names go to the groups of
// their prefix terms (scoring/prefix_filter.hpp), and each group scores the
// pairs whose first common prefix term is its own. A pair that reaches the
// minimum shares a prefix term, so its first common one sends both names
// to one group, which alone keeps it; the groups together keep the pairs
// of score_bucket_part over all buckets, each once.
//
// Nothing here depends on which part holds which name: vectors depend only
// on the model and the name, pairs only on the buckets, hubs only on
// degrees and names, and clusters are numbered by canonical name.
//
// Cost: that of the stage each wraps. Thread-safety: pure functions; the
// parallel ones run on a pool of max(n_threads, 1) workers when a count is
// given, otherwise on the default pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster_ids.hpp"
#include "cluster/graph.hpp"
#include "common/name_arena.hpp"
#include "common/optional_names.hpp"
#include "prepare/prepared_names.hpp"
#include "scoring/scored_pair.hpp"
#include "tfidf/tfidf_model.hpp"

namespace lowlevel {

// The prepared name of every input, in input order (absent for None and for
// inputs that prepare to nothing), without deduplication.
OptionalNames prepare_part(const OptionalNames& names, std::uint64_t max_name_length,
                           const AliasTable& aliases, std::optional<std::uint64_t> n_threads);

// bands keys per name, name after name: key j of name i at i * bands + j.
std::vector<std::uint64_t> band_keys_part(const NameArena& names, std::uint64_t seed,
                                          std::size_t ngram_size, std::size_t bands,
                                          std::size_t rows, std::optional<std::uint64_t> n_threads);

// Document frequencies of the part's names, space-stripped, ascending by term.
std::vector<TermFrequency> frequencies_part(const NameArena& names, std::size_t ngram_size);

// Why a bucket array cannot be scored (nullptr when it can): `members` holds
// buckets one after another, each ascending, of two or more ids below
// `names`, closed by kNoIndex.
const char* bucket_members_fault(const std::vector<std::uint32_t>& members, std::size_t names);

// The pairs of the buckets in `members` (ids index `names`) whose score
// reaches min_score under the model of `vocabulary` and `documents` (the
// number of unique names of the whole call), ascending by (a, b).
std::vector<ScoredPair> score_bucket_part(const NameArena& names,
                                          std::vector<std::uint32_t> members,
                                          const std::vector<TermFrequency>& vocabulary,
                                          std::uint32_t documents, std::size_t ngram_size,
                                          float min_score, std::optional<std::uint64_t> n_threads);

// The group of a prefix term (its rank, prefix_filter.hpp) among `groups`.
std::uint32_t prefix_term_group(std::uint32_t key, std::uint32_t groups) noexcept;

// Where prefix routing sends a part's names: the distinct groups of the
// prefix terms of each name, name after name and ascending per name
// (name rows[k] goes to group groups[k]), under the model of `vocabulary`
// and `documents`. Terms held by one name only (document frequency 1) are
// left out, as no pair can share them. `prefix_terms` counts the prefix
// terms routed, before groups are merged. `bounded` is false, and nothing
// is routed, when a name's vector is too long for the prefix bound; then
// no name may be routed by prefix (the bound of each name's prefix assumes
// that of every other name's vector).
struct PrefixRoutes {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> groups;
  std::uint64_t prefix_terms = 0;
  bool bounded = true;
};
PrefixRoutes prefix_routes_part(const NameArena& names,
                                const std::vector<TermFrequency>& vocabulary,
                                std::uint32_t documents, std::size_t ngram_size, float min_score,
                                std::uint32_t groups, std::optional<std::uint64_t> n_threads);

// The pairs of one group's names (those prefix_routes_part sent to `group`)
// that share a band key, whose first common prefix term lies in `group`,
// and whose score reaches min_score (> 0), ascending by (a, b) with the
// scores of score_bucket_part. InternalError when a vector is too long for
// the prefix bound, which prefix_routes_part reports first.
std::vector<ScoredPair> score_routed_part(const NameArena& names,
                                          const std::vector<TermFrequency>& vocabulary,
                                          std::uint32_t documents, std::size_t ngram_size,
                                          std::uint64_t seed, std::size_t bands, std::size_t rows,
                                          float min_score, std::uint32_t group,
                                          std::uint32_t groups,
                                          std::optional<std::uint64_t> n_threads);

// The clusters of the graph of `edges` over `names` (every name a vertex):
// cluster_ids per vertex, numbered by canonical name within the part.
ClusterResult cluster_edges_part(const NameArena& names, const std::vector<Edge>& edges,
                                 std::uint64_t hub_radius_max,
                                 std::uint64_t diameter_check_min_size);

}  // namespace lowlevel
