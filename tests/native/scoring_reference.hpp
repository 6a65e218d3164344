// The plain pass that the pruned scoring must equal, shared by the scoring
// tests and the differential fuzz target (fuzz/fuzz_scoring.cpp): the LSH
// index a pipeline builds for a list of unique names, and every candidate
// pair of it scored by a plain merge of the two TF-IDF vectors, with no
// prefix filter, norm bound or bucket note in the way.
//
// Cost: one vector per name and one merge per candidate pair; for small
// lists only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/name_arena.hpp"
#include "lsh/lsh_index.hpp"
#include "minhash/ngrams.hpp"
#include "scoring/scored_pair.hpp"
#include "tfidf/tfidf_model.hpp"

namespace lowlevel::reference {

// The index a pipeline would build for these unique names.
inline LshIndex index_of(const NameArena& names, std::uint64_t seed, std::size_t bands,
                         std::size_t rows, std::size_t n) {
  LshIndex index(seed, bands, rows);
  std::vector<std::uint64_t> signature(bands * rows);
  std::vector<std::uint64_t> keys(bands);
  for (std::size_t id = 0; id < names.size(); ++id) {
    index.minhasher().signature(names[id], n, signature.data());
    index.band_keys(signature.data(), signature.size(), keys.data());
    index.file(static_cast<std::uint32_t>(id), keys.data());
  }
  index.finish_filing();
  return index;
}

// Every candidate pair of the index whose plain score reaches `minimum`.
inline std::vector<ScoredPair> plain_scores(const NameArena& names, const LshIndex& index,
                                            std::size_t n, float minimum) {
  std::vector<std::string> storage(names.size());
  std::vector<std::string_view> stripped(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) stripped[i] = strip_spaces(names[i], storage[i]);
  const TfIdfModel model = TfIdfModel::fit(stripped, n);
  std::vector<SparseVector> vectors;
  for (const auto d : stripped) vectors.push_back(model.vectorize(d));
  std::vector<ScoredPair> out;
  for (const CandidatePair& p : index.candidate_pairs()) {
    const float score = sparse_dot_views(vectors[p.a], vectors[p.b]);
    if (score >= minimum) out.push_back({p.a, p.b, score});
  }
  return out;
}

// Same pairs in the same order with the same score bits.
inline bool pairs_equal(const std::vector<ScoredPair>& x, const std::vector<ScoredPair>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].a != y[i].a || x[i].b != y[i].b ||
        std::bit_cast<std::uint32_t>(x[i].score) != std::bit_cast<std::uint32_t>(y[i].score)) {
      return false;
    }
  }
  return true;
}

}  // namespace lowlevel::reference
