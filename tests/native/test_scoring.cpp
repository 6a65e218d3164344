// Pair scoring. Float bit patterns come from tools/candidate_reference.py
// (`vectors`).
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "builder/pools.hpp"
#include "builder/scoring.hpp"
#include "check.hpp"
#include "common/errors.hpp"
#include "minhash/ngrams.hpp"
#include "tfidf/tfidf_model.hpp"

using namespace lowlevel;

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

NameArena arena_of(const std::vector<std::string>& names) {
  NameArena arena;
  for (const auto& n : names) arena.push_back(n);
  return arena;
}

// The index a pipeline would build for these unique names.
LshIndex index_of(const NameArena& names, std::uint64_t seed, std::size_t bands, std::size_t rows,
                  std::size_t n) {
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

bool pairs_equal(const std::vector<ScoredPair>& x, const std::vector<ScoredPair>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].a != y[i].a || x[i].b != y[i].b || bits(x[i].score) != bits(y[i].score)) return false;
  }
  return true;
}

}  // namespace

TEST_CASE(score_candidates_reference_values) {
  const NameArena names =
      arena_of({"blue sky", "bluesky", "acme corp", "acme corporation", "zeta"});
  const LshIndex index = index_of(names, 0, 32, 4, 3);
  // 'blue sky' and 'bluesky' have one document and score 1 within rounding.
  const std::vector<ScoredPair> expected = {{0, 1, std::bit_cast<float>(0x3F7FFFFFu)},
                                            {2, 3, std::bit_cast<float>(0x3EEEBCB3u)}};
  for (const std::optional<std::uint64_t> threads : {std::optional<std::uint64_t>{},
                                                     std::optional<std::uint64_t>{1},
                                                     std::optional<std::uint64_t>{3}}) {
    StagePool pool(threads, "scoring test");
    CHECK(pairs_equal(score_candidates(names, index, 3, 0.0f), expected));
  }
  // The minimum is inclusive, compared as float32.
  const float low = expected[1].score;
  CHECK(pairs_equal(score_candidates(names, index, 3, low), expected));
  CHECK_EQ(score_candidates(names, index, 3, std::nextafter(low, 1.0f)).size(), std::size_t{1});
  CHECK_THROWS(score_candidates(names, index, 0, 0.0f), InternalError);
}

TEST_CASE(score_candidates_small_inputs_and_zero_scores) {
  // Two identical-looking names are never scored: fewer than three names.
  const NameArena two = arena_of({"acme", "acme "});
  CHECK(score_candidates(two, index_of(two, 0, 32, 4, 3), 3, 0.0f).empty());
  // Short names have empty vectors; as candidates of each other they score
  // exactly +0.0 and are kept at a minimum of 0.
  const NameArena shorts = arena_of({"ab", "c", "x y"});
  const auto pairs = score_candidates(shorts, index_of(shorts, 0, 32, 4, 3), 3, 0.0f);
  CHECK_EQ(pairs.size(), std::size_t{3});
  for (const auto& p : pairs) CHECK_EQ(bits(p.score), 0u);
  // An index id beyond the names is an internal error, not a read past the end.
  const NameArena more = arena_of({"ab", "c", "x y", "z"});
  CHECK_THROWS(score_candidates(shorts, index_of(more, 0, 32, 4, 3), 3, 0.0f), InternalError);
}

TEST_CASE(pairwise_count_cosines_examples) {
  CHECK(pairwise_count_cosines({}, 3).empty());
  CHECK(pairwise_count_cosines({"acme"}, 3).empty());

  // Case is not folded: 'Acme' and 'acme' share only 'cme' (1 / (√2·√2)).
  const auto acme = pairwise_count_cosines({"Acme", "acme"}, 3);
  CHECK_EQ(acme.size(), std::size_t{1});
  CHECK_EQ(bits(acme[0].score), 0x3F000001u);

  const auto three = pairwise_count_cosines({"acme corp", "acme corp", "ab", "xyz"}, 3);
  const std::uint32_t order[][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  CHECK_EQ(three.size(), std::size_t{6});
  for (std::size_t i = 0; i < three.size() && i < 6; ++i) {
    CHECK_EQ(three[i].a, order[i][0]);
    CHECK_EQ(three[i].b, order[i][1]);
  }
  CHECK(std::fabs(three[0].score - 1.0f) < 1e-6f);  // identical names
  CHECK_EQ(bits(three[1].score), 0u);               // 'ab' has no n-gram: +0.0
  CHECK_EQ(bits(three[5].score), 0u);
  CHECK_EQ(bits(three[2].score), 0x80000000u);      // nothing in common: -0.0
  CHECK_THROWS(pairwise_count_cosines({"a", "b"}, 0), InternalError);
}

TEST_CASE(score_candidates_match_plain_scoring_on_families) {
  // Families of names sharing most words, the shape for which rows are
  // renumbered by bucket and most pairs are settled by the bound: the kept
  // pairs must be exactly those of scoring every candidate pair by a plain
  // merge of the two vectors.
  std::mt19937_64 rng(5);
  const char* syllables[] = {"ba", "ko", "ri", "tu", "me", "sa", "lo", "vi", "de", "nu"};
  const auto word = [&] {
    std::string w;
    for (int k = 0; k < 3; ++k) w += syllables[rng() % 10];
    return w;
  };
  std::vector<std::string> places(40);
  for (auto& p : places) p = word();
  const char* suffixes[] = {" district schools division deped", " electric cooperative inc",
                            " public library"};
  NameArena names;
  for (int i = 0; i < 1500; ++i) {
    std::string name = places[rng() % 40] + (rng() % 2 ? " north" : " south") + suffixes[rng() % 3];
    if (rng() % 4 == 0) name += " " + places[rng() % 40];
    names.push_back(name);
  }
  const LshIndex index = index_of(names, 11, 32, 4, 3);

  std::vector<std::string> stripped_storage(names.size());
  std::vector<std::string_view> stripped(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    stripped[i] = strip_spaces(names[i], stripped_storage[i]);
  }
  const TfIdfModel model = TfIdfModel::fit(stripped, 3);
  std::vector<SparseVector> vectors;
  for (const auto d : stripped) vectors.push_back(model.vectorize(d));
  const std::vector<CandidatePair> candidates = index.candidate_pairs();

  for (const float minimum : {0.0f, 0.5f, 0.85f}) {
    std::vector<ScoredPair> expected;
    for (const CandidatePair& p : candidates) {
      const float score = sparse_dot(vectors[p.a], vectors[p.b]);
      if (score >= minimum) expected.push_back({p.a, p.b, score});
    }
    CHECK(!expected.empty());
    for (const std::uint64_t threads : {1, 3}) {
      StagePool pool(threads, "scoring test");
      CHECK(pairs_equal(score_candidates(names, index, 3, minimum), expected));
    }
  }
}
