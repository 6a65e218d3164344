/*
 * Offers the pipeline's stages as separate calls on parts of the data, so that a caller can divide
 * the work and combine the results. Scoring calls take term frequencies and a document count as
 * arguments instead of deriving them from their own names, so parts given the same values weigh
 * terms alike. There are two ways to score: from ready-made buckets, or by routing names to groups
 * with prefix_routes_part and scoring each group with score_routed_part. The routed way holds
 * together only if both calls get the same vocabulary, document count, n-gram size, minimum and
 * number of groups.
 */
#include "pipeline/stage_kernels.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "cluster/build_clusters.hpp"
#include "common/errors.hpp"
#include "common/indices.hpp"
#include "lsh/bucket_list.hpp"
#include "lsh/lsh_index.hpp"
#include "lsh/signature_stage.hpp"
#include "parallel/worker_pool.hpp"
#include "scoring/prefix_filter.hpp"
#include "scoring/scoring.hpp"
#include "scoring/stripped_names.hpp"

namespace lowlevel {

// Gives one entry per input position, in input order, with duplicates written out again: a mapping
// of {0, kNoIndex, 0} yields text 0, an absent entry and text 0.
OptionalNames prepare_part(const OptionalNames& names, std::uint64_t max_name_length,
                           const AliasTable& aliases, std::optional<std::uint64_t> n_threads) {
  OptionalNames out;
  if (names.size() == 0) return out;
  PreparedNames prepared;
  {
    // The inner block joins the workers before the copying, which runs on the calling thread.
    StagePool pool(n_threads, Stage::kPreparation);
    prepared = prepare_names(names, max_name_length, aliases);
  }
  // Deduplication within the part only saves copies; the caller numbers
  // the unique names of the whole input itself.
  for (const std::uint32_t u : prepared.original_to_unique) {
    if (u == kNoIndex) {
      out.push_absent();
    } else {
      out.push_back(prepared.unique_normalized[u]);
    }
  }
  return out;
}

std::vector<std::uint64_t> band_keys_part(const NameArena& names, std::uint64_t seed,
                                          std::size_t ngram_size, std::size_t bands,
                                          std::size_t rows,
                                          std::optional<std::uint64_t> n_threads) {
  const LshIndex index(seed, bands, rows);
  std::vector<std::uint64_t> keys(names.size() * bands);
  if (names.empty()) return keys;
  StagePool pool(n_threads, Stage::kSignatures);
  sign_names(names, ngram_size, index,
             [&](std::size_t first, std::size_t count, const std::uint64_t* batch) {
               // Every name owns `bands` consecutive slots, so a batch's place follows from its
               // first name alone and batches may arrive in any order. With 32 bands, a batch of
               // 50 names starting at name 100 fills 1600 slots from slot 3200.
               std::copy_n(batch, count * bands, keys.data() + first * bands);
             });
  return keys;
}

// Makes no StagePool, so any parallel map underneath runs on the pool current for the caller.
std::vector<TermFrequency> frequencies_part(const NameArena& names, std::size_t ngram_size) {
  const StrippedNames documents = strip_all(names);
  return TfIdfModel::document_frequencies(documents.views, ngram_size);
}

// Checks a flat list in which kNoIndex closes each bucket, and returns the first fault found or
// nullptr. {0, 3, kNoIndex, 1, 2, kNoIndex} passes, {0, kNoIndex} has too small a bucket, and {0,
// 3} is not closed. An empty list passes.
const char* bucket_members_fault(const std::vector<std::uint32_t>& members, std::size_t names) {
  std::size_t length = 0;
  for (std::size_t k = 0; k < members.size(); ++k) {
    const std::uint32_t id = members[k];
    if (id == kNoIndex) {
      if (length < 2) return "every bucket must hold two or more ids";
      length = 0;
      continue;
    }
    if (id >= names) return "bucket id beyond the names";
    // The length test keeps the first id of a bucket from being compared with the closing mark
    // before it, or with an element before the start of the list. Order is required only within a
    // bucket.
    if (length > 0 && members[k - 1] >= id) return "bucket ids must be ascending and distinct";
    ++length;
  }
  if (length != 0) return "the last bucket is not closed";
  return nullptr;
}

std::vector<ScoredPair> score_bucket_part(const NameArena& names,
                                          std::vector<std::uint32_t> members,
                                          const std::vector<TermFrequency>& vocabulary,
                                          std::uint32_t documents, std::size_t ngram_size,
                                          float min_score, std::optional<std::uint64_t> n_threads) {
  // The check has to precede the move of `members` into the BucketList further down.
  require_invariant(bucket_members_fault(members, names.size()) == nullptr,
                    "malformed bucket members");
  if (members.empty()) return {};
  StagePool pool(n_threads, Stage::kScoring);
  const StrippedNames stripped = strip_all(names);
  const TfIdfModel model = TfIdfModel::from_frequencies(vocabulary, documents, ngram_size);
  const BucketList buckets(std::move(members), names.size());
  return score_buckets(stripped, model, buckets, min_score);
}

// Depends on nothing but its arguments, so separate calls agree on where a term goes. `groups`
// must not be 0, because it is the divisor; both callers in this file check that first.
std::uint32_t prefix_term_group(std::uint32_t key, std::uint32_t groups) noexcept {
  // Neighbouring ranks are terms of about the same rarity; a mix spreads
  // them, and with them the names they route, over the groups.
  std::uint64_t z = key + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<std::uint32_t>(z % groups);
}

// Lists, for each name, the groups that its prefix terms lead to, as parallel arrays: rows[k] is a
// position in `names` and groups[k] a group it must be sent to. A name with no shared prefix term
// gets no row.
PrefixRoutes prefix_routes_part(const NameArena& names,
                                const std::vector<TermFrequency>& vocabulary,
                                std::uint32_t documents, std::size_t ngram_size, float min_score,
                                std::uint32_t groups, std::optional<std::uint64_t> n_threads) {
  require_invariant(min_score > 0.0f && groups > 0, "prefix routing needs a minimum and groups");
  PrefixRoutes out;
  if (names.empty()) return out;
  StagePool pool(n_threads, Stage::kScoring);
  const StrippedNames stripped = strip_all(names);
  const TfIdfModel model = TfIdfModel::from_frequencies(vocabulary, documents, ngram_size);
  const std::vector<std::uint32_t> rank = rarity_ranks(model);
  std::vector<std::uint8_t> shared(rank.size(), 0);
  for (std::size_t id = 0; id < rank.size(); ++id) {
    // Prefix keys are ranks while the vocabulary goes by term id, so the flags are stored by rank.
    // Ranks {2, 0, 1} with document counts {1, 5, 2} give shared = {1, 1, 0}. A term found in a
    // single document cannot be common to two names, so routing by it would bring no pair
    // together.
    shared[rank[id]] = vocabulary[id].documents >= 2 ? 1 : 0;
  }
  const std::optional<PrefixKeys> prefixes =
      prefix_keys(model, rank, stripped.views, names.size(), min_score);
  // Empty rows with `bounded` false mean that no routing could be made, not that there is nothing
  // to route; the caller has to tell the two apart.
  if (!prefixes) {
    out.bounded = false;
    return out;
  }
  std::vector<std::uint32_t> mine;
  for (std::size_t i = 0; i < names.size(); ++i) {
    mine.clear();
    for (const PrefixTerm& term : prefixes->of(i)) {
      if (shared[term.key] == 0) continue;
      // Counts terms before equal groups are merged, so the total can exceed the number of rows:
      // terms leading to groups 4, 1 and 4 add 3 here but only the rows for 1 and 4.
      ++out.prefix_terms;
      mine.push_back(prefix_term_group(term.key, groups));
    }
    std::sort(mine.begin(), mine.end());
    // Without this a group would receive the same name twice. unique drops only neighbouring
    // repeats, hence the sort before it.
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    for (const std::uint32_t g : mine) {
      out.rows.push_back(static_cast<std::uint32_t>(i));
      out.groups.push_back(g);
    }
  }
  return out;
}

// Files the given names into fresh LSH buckets and keeps only the pairs this group owns. Two names
// sharing several prefix terms may meet in several groups, and ownership by the first common key
// makes just one of them report the pair. If the common keys are 7 and 9, leading to groups 2 and
// 0, only the call for group 2 returns it.
std::vector<ScoredPair> score_routed_part(const NameArena& names,
                                          const std::vector<TermFrequency>& vocabulary,
                                          std::uint32_t documents, std::size_t ngram_size,
                                          std::uint64_t seed, std::size_t bands, std::size_t rows,
                                          float min_score, std::uint32_t group,
                                          std::uint32_t groups,
                                          std::optional<std::uint64_t> n_threads) {
  // group < groups also rules out zero groups, which prefix_term_group could not divide by.
  require_invariant(min_score > 0.0f && group < groups,
                    "prefix routing needs a minimum and groups");
  if (names.size() < 2) return {};
  LshIndex index(seed, bands, rows);
  signature_stage(names, n_threads, ngram_size, index);
  StagePool pool(n_threads, Stage::kScoring);
  const StrippedNames stripped = strip_all(names);
  const TfIdfModel model = TfIdfModel::from_frequencies(vocabulary, documents, ngram_size);
  // A pair belongs to the group of the first key both prefixes hold.
  const auto owned = [group, groups](std::uint32_t key) {
    return prefix_term_group(key, groups) == group;
  };
  std::optional<std::vector<ScoredPair>> pairs =
      score_owned_buckets(stripped, model, index.buckets(), min_score, owned);
  // A missing result differs from an empty list of pairs, and the dereference below needs a value.
  require_invariant(pairs.has_value(), "a vector too long for prefix routing");
  return std::move(*pairs);
}

ClusterResult cluster_edges_part(const NameArena& names, const std::vector<Edge>& edges,
                                 std::uint64_t hub_radius_max,
                                 std::uint64_t diameter_check_min_size) {
  // Each name is taken as already unique and becomes its own vertex: three names give {0, 1, 2}.
  // The edges must therefore use positions in `names`.
  std::vector<std::uint32_t> vertex_of_position(names.size());
  std::iota(vertex_of_position.begin(), vertex_of_position.end(), 0u);
  return build_clusters_from_edges(names.size(), edges, names, vertex_of_position, hub_radius_max,
                                   diameter_check_min_size);
}

}  // namespace lowlevel
