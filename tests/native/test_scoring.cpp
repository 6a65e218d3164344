// Pair scoring. Float bit patterns come from tools/candidate_reference.py
// (`vectors`).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/errors.hpp"
#include "minhash/ngrams.hpp"
#include "parallel/worker_pool.hpp"
#include "pipeline/pairwise_cosines.hpp"
#include "scoring/norm_sketch.hpp"
#include "scoring/pair_sieve.hpp"
#include "scoring/pair_sort.hpp"
#include "scoring/prefix_filter.hpp"
#include "scoring/rounding_allowance.hpp"
#include "scoring/scoring.hpp"
#include "scoring_reference.hpp"
#include "tfidf/tfidf_model.hpp"

using namespace lowlevel;
using lowlevel::reference::index_of;
using lowlevel::reference::pairs_equal;
using lowlevel::reference::plain_scores;

namespace {

std::uint32_t bits(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

NameArena arena_of(const std::vector<std::string>& names) {
  NameArena arena;
  for (const auto& n : names) arena.push_back(n);
  return arena;
}

}  // namespace

TEST_CASE(score_candidates_reference_values) {
  const NameArena names =
      arena_of({"blue sky", "bluesky", "acme corp", "acme corporation", "zeta"});
  const LshIndex index = index_of(names, 0, 32, 4, 3);
  // 'blue sky' and 'bluesky' have one document and score 1 within rounding.
  const std::vector<ScoredPair> expected = {{0, 1, std::bit_cast<float>(0x3F7FFFFFu)},
                                            {2, 3, std::bit_cast<float>(0x3EEEBCB3u)}};
  for (const std::optional<std::uint64_t> threads :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1},
        std::optional<std::uint64_t>{3}}) {
    CASE_LABEL("threads=", threads);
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
  CHECK_EQ(bits(three[2].score), 0x80000000u);  // nothing in common: -0.0
  CHECK_THROWS(pairwise_count_cosines({"a", "b"}, 0), InternalError);
}

namespace {

// Names drawn from the shapes that fill large buckets: families sharing
// most words, numbered companies, and unrelated names; with
// `families_only`, the first shape alone.
NameArena family_names(std::uint64_t seed, int count, bool families_only = false) {
  std::mt19937_64 rng(seed);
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
  const char* provinces[] = {" ontario", " alberta", " quebec"};
  NameArena names;
  for (int i = 0; i < count; ++i) {
    std::string name;
    switch (families_only ? 0 : i % 4) {
      case 0:
      case 1:
        name = places[rng() % 40] + (rng() % 2 ? " north" : " south") + suffixes[rng() % 3];
        if (rng() % 4 == 0) name += " " + places[rng() % 40];
        break;
      case 2: name = std::to_string(1000000 + rng() % 9000000) + provinces[rng() % 3]; break;
      default: name = word() + " " + word();
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace

TEST_CASE(score_candidates_match_plain_scoring_at_every_minimum_and_ngram_size) {
  // Large families share big buckets, where prefix pairing and the sketch
  // bound skip most pairs; none of that may change which pairs are kept.
  const NameArena names = family_names(5, 800);
  for (const std::size_t n : {1, 2, 3, 5}) {
    CASE_LABEL("n=", n);
    const LshIndex index = index_of(names, 11, 32, 4, n);
    for (const float minimum : {0.0f, 0.3f, 0.5f, 0.85f, 1.0f}) {
      CASE_LABEL("min_score=", minimum);
      const std::vector<ScoredPair> expected = plain_scores(names, index, n, minimum);
      if (minimum < 1.0f) CHECK(!expected.empty());
      for (const std::uint64_t threads : {1, 3}) {
        CASE_LABEL("threads=", threads);
        StagePool pool(threads, "scoring test");
        CHECK(pairs_equal(score_candidates(names, index, n, minimum), expected));
      }
    }
  }
}

TEST_CASE(score_candidates_keep_a_pair_whose_score_equals_the_minimum) {
  // Minimums set to pairs' exact scores, where a bound off by one rounding
  // step would drop the pair.
  const NameArena names = family_names(9, 600);
  const LshIndex index = index_of(names, 3, 32, 4, 3);
  const std::vector<ScoredPair> all = plain_scores(names, index, 3, 0.0f);
  std::vector<float> ties;
  for (const ScoredPair& p : all) {
    if (p.score > 0.5f && p.score < 1.0f && ties.size() < 12) ties.push_back(p.score);
  }
  CHECK(ties.size() >= std::size_t{5});
  for (const float tie : ties) {
    const std::vector<ScoredPair> kept = score_candidates(names, index, 3, tie);
    CHECK(pairs_equal(kept, plain_scores(names, index, 3, tie)));
    CHECK(std::any_of(kept.begin(), kept.end(),
                      [&](const ScoredPair& p) { return bits(p.score) == bits(tie); }));
    const std::vector<ScoredPair> above =
        score_candidates(names, index, 3, std::nextafter(tie, 2.0f));
    CHECK(std::none_of(above.begin(), above.end(),
                       [&](const ScoredPair& p) { return bits(p.score) == bits(tie); }));
  }
}

TEST_CASE(pairs_reaching_the_minimum_share_a_prefix_term) {
  // Over all pairs, not only candidates: the prefix cut must never lose a
  // pair whose float32 score reaches the minimum.
  const NameArena names = family_names(21, 700);
  std::vector<std::string> storage(names.size());
  std::vector<std::string_view> stripped(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) stripped[i] = strip_spaces(names[i], storage[i]);
  for (const std::size_t n : {2, 3}) {
    CASE_LABEL("n=", n);
    const TfIdfModel model = TfIdfModel::fit(stripped, n);
    std::vector<SparseVector> vectors;
    for (const auto d : stripped) vectors.push_back(model.vectorize(d));
    for (const float minimum : {0.3f, 0.85f, 1.0f}) {
      CASE_LABEL("min_score=", minimum);
      const std::optional<PrefixKeys> prefixes =
          prefix_keys(model, stripped, names.size(), minimum);
      CHECK(prefixes.has_value());
      if (!prefixes) continue;
      std::size_t reaching = 0;
      bool all_share = true;
      for (std::size_t a = 0; a < names.size(); ++a) {
        for (std::size_t b = a + 1; b < names.size(); ++b) {
          if (!(sparse_dot_views(vectors[a], vectors[b]) >= minimum)) continue;
          ++reaching;
          const auto ka = prefixes->of(a);
          const auto kb = prefixes->of(b);
          const auto same = [](const PrefixTerm& x, const PrefixTerm& y) { return x.key == y.key; };
          const auto first = std::find_first_of(ka.begin(), ka.end(), kb.begin(), kb.end(), same);
          all_share = all_share && first != ka.end();
          if (first == ka.end()) continue;
          // Nothing before the first common term is shared, so the rests
          // there bound the score.
          const auto i = static_cast<std::size_t>(first - ka.begin());
          const auto j = static_cast<std::size_t>(
              std::find_if(kb.begin(), kb.end(),
                           [&](const PrefixTerm& t) { return same(t, *first); }) -
              kb.begin());
          const double rests = static_cast<double>(ka[i].rest) * kb[j].rest;
          all_share =
              all_share && rests * (1.0 + 0x1p-18) >= sparse_dot_views(vectors[a], vectors[b]);
        }
      }
      CHECK(reaching > 0);
      CHECK(all_share);
      // The cut is worth having: prefixes are far shorter than vectors.
      std::size_t entries = 0;
      for (const auto& v : vectors) entries += v.size();
      if (minimum >= 0.85f) CHECK(prefixes->terms.size() * 3 < entries);
    }
  }
}

TEST_CASE(sketch_of_rounds_each_block_norm_up) {
  // The plain rule: ceil(norm of the block * (1 + slack) * scale), every
  // block, and no sketch when one exceeds 255. Vectors of random weights,
  // of weights whose block norms land on whole multiples of 1/scale, of
  // zero weights, and too heavy for a byte.
  const auto plain = [](std::span<const SparseEntry> v) -> std::optional<NormSketch> {
    std::array<double, kSketchBlocks> squares{};
    for (const SparseEntry& e : v) {
      squares[e.id % kSketchBlocks] += static_cast<double>(e.weight) * e.weight;
    }
    const double up = (1.0 + static_cast<double>(v.size() + 2) * 0x1p-52) * (1.0 + 0x1p-50);
    NormSketch sketch;
    for (std::size_t j = 0; j < kSketchBlocks; ++j) {
      const double scaled = std::ceil(std::sqrt(squares[j]) * up * kSketchScale);
      if (!(scaled <= 255.0)) return std::nullopt;
      sketch.blocks[j] = static_cast<std::uint8_t>(scaled);
    }
    return sketch;
  };
  std::mt19937_64 rng(47);
  std::vector<std::vector<SparseEntry>> vectors{
      {}, {{3, 0.0f}, {67, 0.0f}}, {{5, 1.0f}}, {{5, 1.01f}}, {{5, 0.75f}, {69, 0.75f}}};
  for (std::uint32_t k = 1; k <= 255; k += 2)
    vectors.push_back({{k, static_cast<float>(k / 252.0)}});
  for (int k = 0; k < 300; ++k) {
    std::vector<SparseEntry> v;
    for (std::uint32_t id = 0; id < 400; id += 1 + static_cast<std::uint32_t>(rng() % 40)) {
      v.push_back({id, static_cast<float>(rng() % 1000) / 2000.0f});
    }
    vectors.push_back(v);
  }
  std::size_t sketched = 0;
  for (const auto& v : vectors) {
    const std::optional<NormSketch> expected = plain(v);
    const std::optional<NormSketch> got = sketch_of(v);
    CHECK_EQ(got.has_value(), expected.has_value());
    if (got && expected) {
      CHECK(got->blocks == expected->blocks);
      ++sketched;
    }
  }
  CHECK(sketched > vectors.size() / 2);
  CHECK(!sketch_of(std::vector<SparseEntry>{{5, 1.02f}}).has_value());
}

TEST_CASE(sketch_dot_is_the_sum_of_the_block_products) {
  // Random blocks, and the largest (every block 255) where a sum that lost
  // bits to a narrow lane would show.
  std::mt19937_64 rng(43);
  NormSketch full;
  full.blocks.fill(255);
  std::vector<std::pair<NormSketch, NormSketch>> cases{{full, full}, {full, NormSketch{}}};
  for (int k = 0; k < 200; ++k) {
    NormSketch x;
    NormSketch y;
    for (std::size_t j = 0; j < kSketchBlocks; ++j) {
      x.blocks[j] = static_cast<std::uint8_t>(k % 2 == 0 ? rng() : 255 - rng() % 3);
      y.blocks[j] = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    }
    cases.emplace_back(x, y);
  }
  for (const auto& [x, y] : cases) {
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < kSketchBlocks; ++j) sum += std::uint64_t{x.blocks[j]} * y.blocks[j];
    CHECK_EQ(std::uint64_t{sketch_dot(x, y)}, sum);
    CHECK_EQ(sketch_dot(x, y), sketch_dot(y, x));
  }
}

TEST_CASE(norm_sketches_bound_every_dot_product) {
  const NameArena names = family_names(33, 400);
  std::vector<std::string> storage(names.size());
  std::vector<std::string_view> stripped(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) stripped[i] = strip_spaces(names[i], storage[i]);
  const TfIdfModel model = TfIdfModel::fit(stripped, 3);
  std::vector<SparseVector> vectors;
  for (const auto d : stripped) vectors.push_back(model.vectorize(d));
  std::optional<std::vector<NormSketch>> sketches(std::in_place);
  for (const auto& v : vectors) {
    const std::optional<NormSketch> sketch = sketch_of(v);
    CHECK(sketch.has_value());
    if (!sketch) return;
    sketches->push_back(*sketch);
  }
  CHECK_EQ(sketch_limit(10, 0.0f), 0u);
  bool bounded = true;
  std::size_t ruled_out = 0;
  for (std::size_t a = 0; a < vectors.size(); ++a) {
    const std::uint32_t limit = sketch_limit(vectors[a].size(), 0.85f);
    for (std::size_t b = 0; b < vectors.size(); ++b) {
      const std::uint32_t s = sketch_dot((*sketches)[a], (*sketches)[b]);
      const float dot = sparse_dot_views(vectors[a], vectors[b]);
      bounded = bounded && static_cast<double>(dot) <= s / (kSketchScale * kSketchScale) + 1e-6;
      if (s < limit) {
        ++ruled_out;
        bounded = bounded && dot < 0.85f;
      }
    }
  }
  CHECK(bounded);
  CHECK(ruled_out > vectors.size() * vectors.size() / 2);
}

TEST_CASE(score_candidates_match_plain_scoring_on_families) {
  // Families of names sharing most words, the shape for which most pairs
  // are settled without a dot product: the kept pairs must be exactly those
  // of scoring every candidate pair by a plain merge of the two vectors.
  const NameArena names = family_names(5, 1500, true);
  const LshIndex index = index_of(names, 11, 32, 4, 3);
  for (const float minimum : {0.0f, 0.5f, 0.85f}) {
    CASE_LABEL("min_score=", minimum);
    const std::vector<ScoredPair> expected = plain_scores(names, index, 3, minimum);
    CHECK(!expected.empty());
    for (const std::uint64_t threads : {1, 3}) {
      CASE_LABEL("threads=", threads);
      StagePool pool(threads, "scoring test");
      CHECK(pairs_equal(score_candidates(names, index, 3, minimum), expected));
    }
  }
}

TEST_CASE(settle_unique_gives_the_sorted_set_of_the_pairs) {
  // Sizes on both sides of the radix cutoff, settled parts of every kind,
  // and values whose high digits vary (a far apart) or do not (one a).
  struct Case {
    std::size_t settled;
    std::size_t tail;
    std::uint64_t a_span;
    std::uint64_t b_span;
  };
  const Case cases[] = {{0, 0, 1, 1},
                        {0, 300, 50, 1000},
                        {0, 5000, 1, 1u << 20},
                        {100, 40, 7, 50},
                        {4000, 9000, 4096, 1u << 24},
                        {9000, 511, 3, 700},
                        {512, 20000, 1u << 31, 1ull << 32}};
  std::mt19937_64 rng(41);
  PairSortScratch scratch;
  for (const Case& c : cases) {
    CASE_LABEL("settled=", c.settled, " tail=", c.tail);
    const auto draw = [&] {
      const auto a = static_cast<std::uint32_t>(rng() % c.a_span);
      return packed_pair(a, static_cast<std::uint32_t>(rng() % c.b_span));
    };
    std::set<std::uint64_t> expected;
    std::vector<std::uint64_t> pairs;
    for (std::size_t k = 0; k < c.settled; ++k) expected.insert(draw());
    pairs.assign(expected.begin(), expected.end());
    const std::size_t settled = pairs.size();
    for (std::size_t k = 0; k < c.tail; ++k) {
      // Repeats of settled values and of the tail's own.
      const std::uint64_t pair = k % 3 == 0 && settled > 0 ? pairs[rng() % settled]
                                 : k % 3 == 1 && k > 0     ? pairs[settled + rng() % k]
                                                           : draw();
      pairs.push_back(pair);
      expected.insert(pair);
    }
    settle_unique(pairs, settled, scratch);
    CHECK(pairs == std::vector<std::uint64_t>(expected.begin(), expected.end()));
  }
}

TEST_CASE(sieve_pairs_are_the_bucket_pairs_that_share_a_prefix_key) {
  std::mt19937_64 rng(29);
  constexpr std::uint32_t kIds = 9000;
  PrefixKeys prefixes;
  prefixes.offsets.push_back(0);
  for (std::uint32_t id = 0; id < kIds; ++id) {
    std::set<std::uint32_t> own;
    // A few prefixes are longer than a sieve record holds.
    const std::size_t count = rng() % 16 == 0 ? 8 + rng() % 4 : rng() % 4;
    while (own.size() < count) own.insert(static_cast<std::uint32_t>(rng() % 40));
    for (const std::uint32_t key : own) prefixes.terms.push_back({key, 1.0f});
    prefixes.offsets.push_back(prefixes.terms.size());
  }
  // The same keys far apart: too many to group through a slot per key, so
  // buckets sort their terms instead; the pairs must not change.
  PrefixKeys spread = prefixes;
  for (PrefixTerm& term : spread.terms) term.key = term.key * 200000 + 7;
  std::vector<std::uint32_t> members;
  std::set<std::uint64_t> expected;
  // Some buckets repeat most of an earlier large one, as the buckets of a
  // family of similar names do: their pairs are met again and again.
  std::set<std::uint32_t> family;
  while (members.size() < 200000) {
    const std::size_t size = 2 + (rng() % 8 == 0 ? rng() % 200 : rng() % 3);
    std::set<std::uint32_t> bucket;
    if (family.size() > 8 && rng() % 3 == 0) {
      for (const std::uint32_t id : family) {
        if (rng() % 8 != 0) bucket.insert(id);
      }
    }
    while (bucket.size() < size) bucket.insert(static_cast<std::uint32_t>(rng() % kIds));
    if (bucket.size() > 8 && rng() % 16 == 0) family = bucket;
    for (auto x = bucket.begin(); x != bucket.end(); ++x) {
      for (auto y = std::next(x); y != bucket.end(); ++y) {
        const auto kx = prefixes.of(*x);
        const auto ky = prefixes.of(*y);
        const auto same = [](const PrefixTerm& p, const PrefixTerm& q) { return p.key == q.key; };
        if (std::find_first_of(kx.begin(), kx.end(), ky.begin(), ky.end(), same) != kx.end()) {
          expected.insert(packed_pair(*x, *y));
        }
      }
    }
    members.insert(members.end(), bucket.begin(), bucket.end());
    members.push_back(kNoIndex);
  }
  const BucketList buckets(members, kIds);
  // Full sketches rule nothing out; empty ones rule out every pair.
  NormSketch full;
  full.blocks.fill(255);
  for (const PrefixKeys* keys : {&prefixes, &spread}) {
    CASE_LABEL(keys == &prefixes ? "own prefixes" : "spread prefixes");
    std::vector<SieveRecord> fulls(kIds);
    std::vector<SieveRecord> empties(kIds);
    for (SieveRecord& record : fulls) record.sketch = full;
    set_prefix_heads(*keys, fulls);
    set_prefix_heads(*keys, empties);
    for (const std::uint64_t threads : {1, 3}) {
      CASE_LABEL("threads=", threads);
      StagePool pool(threads, "sieve test");
      const auto ranges = sieve_pairs(buckets, *keys, fulls, sieve_limits(30, 0.85f));
      CHECK(ranges.size() > std::size_t{1});
      std::vector<std::uint64_t> joined;
      for (const auto& range : ranges) joined.insert(joined.end(), range.begin(), range.end());
      CHECK(!expected.empty());
      CHECK(joined == std::vector<std::uint64_t>(expected.begin(), expected.end()));
      std::size_t left = 0;
      for (const auto& range : sieve_pairs(buckets, *keys, empties, SieveLimits{0.0, 1})) {
        left += range.size();
      }
      CHECK_EQ(left, std::size_t{0});
    }
  }
  // A bucket member without a key list is an internal fault, not a skip.
  const BucketList stray({0, 1, kIds, kNoIndex}, kIds + 1);
  std::vector<SieveRecord> records(kIds);
  CHECK_THROWS(sieve_pairs(stray, prefixes, records, SieveLimits{}), InternalError);
}

namespace {

// Names built from a few letters, so that their n-grams repeat within a
// name and across names, each followed by its twin: the same name with a
// space after the first letter. Twins strip to one document, so their
// vectors are equal and every bound on their score is as tight as the
// filters' bounds ever get.
NameArena twin_names(std::uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  NameArena names;
  std::set<std::string> seen;
  while (static_cast<int>(names.size()) < 2 * count) {
    std::string name;
    const std::size_t length = 2 + rng() % 40;
    const std::size_t letters = 1 + rng() % 4;
    for (std::size_t k = 0; k < length; ++k) name += static_cast<char>('a' + rng() % letters);
    if (!seen.insert(name).second) continue;
    names.push_back(name);
    names.push_back(name.substr(0, 1) + " " + name.substr(1));
  }
  return names;
}

}  // namespace

TEST_CASE(twins_keep_a_minimum_equal_to_their_score) {
  // At a minimum equal to a pair's float32 score, where rounding put the
  // score above the product of the pair's rests: only the rounding
  // allowance of the rest limit keeps such a pair (the witnesses), and the
  // sieve, the sketches and the rough sums must all let it through.
  const NameArena names = twin_names(17, 300);
  const StrippedNames documents = strip_all(names);
  std::size_t witnesses = 0;
  for (const std::size_t n : {1, 2, 3, 5}) {
    const TfIdfModel model = TfIdfModel::fit(documents.views, n);
    std::vector<SparseVector> vectors;
    std::size_t longest = 0;
    for (const auto d : documents.views) {
      vectors.push_back(model.vectorize(d));
      longest = std::max(longest, vectors.back().size());
    }
    std::size_t checked_end_to_end = 0;
    for (std::size_t a = 0; a < names.size(); a += 2) {
      const float score = sparse_dot_views(vectors[a], vectors[a + 1]);
      if (!(score > 0.0f)) continue;
      const std::optional<PrefixKeys> prefixes =
          prefix_keys(model, documents.views, names.size(), score);
      CHECK(prefixes.has_value());
      if (!prefixes || prefixes->of(a).empty()) {
        CHECK(prefixes && !prefixes->of(a).empty());
        continue;
      }
      const double rests = static_cast<double>(prefixes->of(a)[0].rest) * prefixes->of(a)[0].rest;
      const SieveLimits limits = sieve_limits(longest, score);
      CHECK(rests >= limits.rest);
      const std::optional<NormSketch> sketch = sketch_of(vectors[a]);
      CHECK(sketch && sketch_dot(*sketch, *sketch) >= limits.sketch);
      if (!(rests < static_cast<double>(score))) continue;
      ++witnesses;
      // The whole pass, at that minimum, over one bucket of the twins and a
      // few other names.
      if (checked_end_to_end++ >= 4) continue;
      std::vector<std::uint32_t> members{static_cast<std::uint32_t>(a),
                                         static_cast<std::uint32_t>(a + 1)};
      for (std::uint32_t other = 0; other < 12; ++other) {
        if (other != a && other != a + 1) members.push_back(other);
      }
      std::sort(members.begin(), members.end());
      std::vector<ScoredPair> expected;
      for (std::size_t x = 0; x < members.size(); ++x) {
        for (std::size_t y = x + 1; y < members.size(); ++y) {
          const float s = sparse_dot_views(vectors[members[x]], vectors[members[y]]);
          if (s >= score) expected.push_back({members[x], members[y], s});
        }
      }
      members.push_back(kNoIndex);
      const BucketList buckets(members, names.size());
      CHECK(pairs_equal(score_buckets(documents, model, buckets, score), expected));
    }
  }
  CHECK(witnesses > 0);
}

TEST_CASE(sketch_limit_keeps_a_pair_at_its_exact_score) {
  // A vector with all its weight in one block, whose norm lies just below
  // k / 252 so that the stored block is exactly k: one large weight, then
  // many whose squares are three quarters of an ulp of the running sum, so
  // that each addition rounds the score up. Against itself, at a minimum
  // equal to its score, the score exceeds k^2 / 252^2 by more than one
  // sketch unit (the witnesses), and only the rounding allowance keeps it.
  std::size_t witnesses = 0;
  const float small = std::sqrt(std::ldexp(0.75f, -24));
  for (const std::size_t m : {500u, 2000u, 4000u}) {
    for (int k = 200; k <= 252; k += 4) {
      const double small_squares = static_cast<double>(m) * small * small;
      float large =
          static_cast<float>(std::sqrt(k * k / (kSketchScale * kSketchScale) - small_squares));
      std::optional<NormSketch> sketch;
      SparseVector v;
      for (int step = 0; step < 64; ++step) {
        v.assign(1, {0, large});
        for (std::size_t i = 1; i <= m; ++i)
          v.push_back({static_cast<std::uint32_t>(64 * i), small});
        sketch = sketch_of(v);
        if (sketch && sketch->blocks[0] <= k) break;
        large = std::nextafter(large, 0.0f);
      }
      CHECK(sketch && sketch->blocks[0] == k);
      if (!sketch) continue;
      const float score = sparse_dot_views(v, v);
      const std::uint32_t dot = sketch_dot(*sketch, *sketch);
      CHECK(dot >= sketch_limit(v.size(), score));
      if (dot + 1 <= static_cast<double>(score) * kSketchScale * kSketchScale) ++witnesses;
    }
  }
  CHECK(witnesses > 0);
}

TEST_CASE(prefix_cut_is_the_allowance_based_cut) {
  // Minimums equal to a tail bound of some name, rounded to float, where a
  // cut made without the rounding allowance (or with another one) differs
  // from the one made with it (the witnesses): prefix lengths must be what
  // may_reach gives, for every name.
  const NameArena names = twin_names(23, 200);
  const StrippedNames documents = strip_all(names);
  std::size_t witnesses = 0;
  for (const std::size_t n : {1, 3, 5}) {
    const TfIdfModel model = TfIdfModel::fit(documents.views, n);
    const std::vector<float>& idf = model.idf();
    // The tail bounds of every name, in the call's term order, and which
    // of its terms have weight (only those are listed).
    std::vector<std::vector<double>> bounds;
    std::vector<std::vector<bool>> weighted;
    for (const auto d : documents.views) {
      SparseVector v = model.vectorize(d);
      std::sort(v.begin(), v.end(), [&](const SparseEntry& x, const SparseEntry& y) {
        return idf[x.id] != idf[y.id] ? idf[x.id] > idf[y.id] : x.id < y.id;
      });
      std::vector<double> tail(v.size() + 1, 0.0);
      double suffix = 0.0;
      for (std::size_t p = v.size(); p-- > 0;) {
        suffix += static_cast<double>(v[p].weight) * static_cast<double>(v[p].weight);
        tail[p] = std::sqrt(suffix) * (norm_round_up(v.size()) * kNormCap);
      }
      bounds.push_back(std::move(tail));
      weighted.emplace_back();
      for (const SparseEntry& e : v) weighted.back().push_back(e.weight > 0.0f);
    }
    std::vector<float> minimums;
    for (std::size_t id = 0; id < bounds.size() && minimums.size() < 24; id += 13) {
      const std::vector<double>& tail = bounds[id];
      const float minimum = static_cast<float>(tail[tail.size() / 2]);
      if (minimum > 0.0f) minimums.push_back(minimum);
    }
    for (const float minimum : minimums) {
      const std::optional<PrefixKeys> prefixes =
          prefix_keys(model, documents.views, names.size(), minimum);
      CHECK(prefixes.has_value());
      if (!prefixes) continue;
      bool equal = true;
      for (std::size_t id = 0; id < bounds.size(); ++id) {
        const std::vector<double>& tail = bounds[id];
        const std::size_t m = tail.size() - 1;
        std::size_t length = m;
        while (length > 0 && !may_reach(tail[length - 1], m, minimum)) --length;
        std::size_t plain = m;
        while (plain > 0 && tail[plain - 1] < static_cast<double>(minimum)) --plain;
        if (plain != length) ++witnesses;
        const auto listed = static_cast<std::size_t>(
            std::count(weighted[id].begin(),
                       weighted[id].begin() + static_cast<std::ptrdiff_t>(length), true));
        equal = equal && prefixes->of(id).size() == listed;
      }
      CHECK(equal);
    }
  }
  CHECK(witnesses > 0);
}
