// TF-IDF model. Float bit patterns come from tools/candidate_reference.py
// (`vectors`), which rounds every step to float32 and calls the C library's
// logf and sqrtf.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/errors.hpp"
#include "scoring/rounding_allowance.hpp"
#include "scoring/scattered_vector.hpp"
#include "tfidf/tfidf_model.hpp"

using namespace lowlevel;

namespace {

std::uint32_t bits(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

struct Expected {
  std::uint32_t id;
  std::uint32_t weight_bits;
};

bool same(const SparseVector& v, std::initializer_list<Expected> expected) {
  if (v.size() != expected.size()) return false;
  std::size_t i = 0;
  for (const Expected& e : expected) {
    if (v[i].id != e.id || bits(v[i].weight) != e.weight_bits) return false;
    ++i;
  }
  return true;
}

// A term's id as the model assigns it: the one entry of the vector of a
// document that is exactly that term; nothing for a term the model lacks.
std::optional<std::uint32_t> term_id(const TfIdfModel& model, std::string_view term) {
  const SparseVector vector = model.vectorize(term);
  if (vector.size() != 1) return std::nullopt;
  return vector[0].id;
}

}  // namespace

TEST_CASE(tfidf_worked_example) {
  const std::vector<std::string_view> docs = {"abc", "abcd", "xyz"};
  const TfIdfModel model = TfIdfModel::fit(docs, 3);
  CHECK_EQ(model.vocabulary_size(), std::size_t{3});
  CHECK(term_id(model, "abc") == 0u);
  CHECK(term_id(model, "bcd") == 1u);
  CHECK(term_id(model, "xyz") == 2u);
  CHECK(!term_id(model, "abd").has_value());
  CHECK_EQ(bits(model.idf()[0]), 0x3ECF991Fu);  // ln(3/2)
  CHECK_EQ(bits(model.idf()[1]), 0x3F8C9F54u);  // ln 3
  CHECK_EQ(bits(model.idf()[2]), 0x3F8C9F54u);
  CHECK(same(model.vectorize("abc"), {{0, 0x3F800000}}));
  CHECK(same(model.vectorize("abcd"), {{0, 0x3EB14692}, {1, 0x3F702A4C}}));
  CHECK(same(model.vectorize("xyz"), {{2, 0x3F800000}}));
}

TEST_CASE(tfidf_repeated_ngram_counts_once_for_df) {
  const std::vector<std::string_view> docs = {"aaaab", "bbb", "ccc"};
  const TfIdfModel model = TfIdfModel::fit(docs, 3);
  // 'aaa' occurs twice but only in one document: idf ln 3, weight 2 ln 3.
  CHECK_EQ(bits(model.idf()[0]), 0x3F8C9F54u);
  CHECK(same(model.vectorize("aaaab"), {{0, 0x3F64F92E}, {1, 0x3EE4F92E}}));
}

TEST_CASE(tfidf_degenerate_vocabularies) {
  // Terms in every document weigh 0 and are kept, unnormalized.
  const std::vector<std::string_view> same_docs = {"abc", "abc", "abc"};
  const TfIdfModel everywhere = TfIdfModel::fit(same_docs, 3);
  const SparseVector zero = everywhere.vectorize("abc");
  CHECK_EQ(zero.size(), std::size_t{1});
  CHECK_EQ(bits(zero[0].weight), 0u);
  CHECK_EQ(bits(sparse_dot_views(zero, zero)), 0u);  // +0.0, not NaN

  const std::vector<std::string_view> short_docs = {"ab", "", "c"};
  const TfIdfModel empty = TfIdfModel::fit(short_docs, 3);
  CHECK_EQ(empty.vocabulary_size(), std::size_t{0});
  for (const auto d : short_docs) CHECK(empty.vectorize(d).empty());

  CHECK_THROWS(TfIdfModel::fit(short_docs, 0), InternalError);
}

TEST_CASE(tfidf_term_ids_follow_unsigned_byte_order) {
  // '1' (0x31) sorts before 'a', and the byte 0xC3 of 'é' after every ASCII
  // byte; the 9-byte case exercises the non-packed path.
  struct Case {
    std::size_t n;
    std::vector<std::string_view> docs;
  };
  const Case cases[] = {
      {3, {"\xc3\xa9x", "aba", "ab1"}},
      {9, {"\xc3\xa9xxxxxxx", "abcdefgha", "abcdefgh1"}},
  };
  for (const Case& c : cases) {
    CASE_LABEL("n=", c.n);
    const TfIdfModel model = TfIdfModel::fit(c.docs, c.n);
    CHECK(term_id(model, c.docs[2]) == 0u);
    CHECK(term_id(model, c.docs[1]) == 1u);
    CHECK(term_id(model, c.docs[0]) == 2u);
  }
}

// Plain reference built on ordered maps: the vocabulary is the map order
// and counts come from a map per document.
static std::vector<SparseVector> naive_vectors(const std::vector<std::string>& docs,
                                               std::size_t n) {
  std::map<std::string, std::uint32_t> df;
  for (const auto& d : docs) {
    std::set<std::string> terms;
    for (std::size_t i = 0; i + n <= d.size(); ++i) terms.insert(d.substr(i, n));
    for (const auto& t : terms) ++df[t];
  }
  std::map<std::string, std::uint32_t> ids;
  std::vector<float> idf;
  const float total = static_cast<float>(static_cast<std::uint32_t>(docs.size()));
  for (const auto& [term, count] : df) {
    ids[term] = static_cast<std::uint32_t>(idf.size());
    const float q = total / static_cast<float>(count);
    idf.push_back(std::log(q));
  }
  std::vector<SparseVector> out;
  for (const auto& d : docs) {
    std::map<std::uint32_t, std::uint32_t> counts;
    for (std::size_t i = 0; i + n <= d.size(); ++i) ++counts[ids[d.substr(i, n)]];
    SparseVector v;
    float s = 0.0f;
    for (const auto& [id, c] : counts) {
      const float w = static_cast<float>(c) * idf[id];
      v.push_back({id, w});
      s = s + w * w;
    }
    if (s > 0.0f) {
      const float r = std::sqrt(s);
      for (auto& e : v) e.weight = e.weight / r;
    }
    out.push_back(v);
  }
  return out;
}

TEST_CASE(tfidf_matches_naive_reference_on_random_documents) {
  std::mt19937_64 rng(7);
  const char alphabet[] = {'a', 'b', 'c', 'd', '1', '\xc3', '\xa9', '\xff'};
  for (const std::size_t n : {1, 2, 3, 5, 8, 9, 12}) {
    CASE_LABEL("n=", n);
    std::vector<std::string> docs(50);
    for (auto& d : docs) {
      const std::size_t length = rng() % 30;
      for (std::size_t i = 0; i < length; ++i) d.push_back(alphabet[rng() % sizeof(alphabet)]);
    }
    const std::vector<std::string_view> views(docs.begin(), docs.end());
    // Counting in shares, run here last share first, must not change a bit.
    const ParallelRunner backwards = [](std::size_t count,
                                        const std::function<void(std::size_t)>& body) {
      for (std::size_t i = count; i-- > 0;) body(i);
    };
    const auto expected = naive_vectors(docs, n);
    for (const ParallelRunner& run : {ParallelRunner{}, backwards}) {
      CASE_LABEL(run ? "backwards runner" : "on this thread");
      const TfIdfModel model = TfIdfModel::fit(views, n, run);
      std::vector<SparseVector> vectors;
      for (std::size_t k = 0; k < docs.size(); ++k) {
        const SparseVector got = model.vectorize(docs[k]);
        bool equal = got.size() == expected[k].size();
        for (std::size_t i = 0; equal && i < got.size(); ++i) {
          equal =
              got[i].id == expected[k][i].id && bits(got[i].weight) == bits(expected[k][i].weight);
        }
        CHECK(equal);
        vectors.push_back(got);
      }
      const VectorTable table(std::move(vectors), run);
      for (std::size_t k = 0; k < docs.size(); ++k) {
        CHECK(std::equal(table[k].begin(), table[k].end(), expected[k].begin(), expected[k].end(),
                         [](const SparseEntry& x, const SparseEntry& y) {
                           return x.id == y.id && bits(x.weight) == bits(y.weight);
                         }));
      }
    }
  }
}

TEST_CASE(tfidf_fit_in_shares_equals_fit_in_one) {
  // Enough documents for the counting to be split into shares, summed in
  // whatever order the runner runs them.
  std::mt19937_64 rng(11);
  std::vector<std::string> docs(20000);
  for (auto& d : docs) {
    const std::size_t length = 3 + rng() % 20;
    for (std::size_t i = 0; i < length; ++i) d.push_back(static_cast<char>('a' + rng() % 6));
  }
  const std::vector<std::string_view> views(docs.begin(), docs.end());
  const ParallelRunner backwards = [](std::size_t count,
                                      const std::function<void(std::size_t)>& body) {
    for (std::size_t i = count; i-- > 0;) body(i);
  };
  const TfIdfModel one = TfIdfModel::fit(views, 3);
  const TfIdfModel shared = TfIdfModel::fit(views, 3, backwards);
  CHECK(one.idf() == shared.idf());
  for (std::size_t k = 0; k < docs.size(); k += 97) {
    const SparseVector x = one.vectorize(docs[k]);
    const SparseVector y = shared.vectorize(docs[k]);
    CHECK(std::equal(x.begin(), x.end(), y.begin(), y.end(),
                     [](const SparseEntry& p, const SparseEntry& q) {
                       return p.id == q.id && bits(p.weight) == bits(q.weight);
                     }));
  }
}

TEST_CASE(sparse_dot_merges_by_id) {
  const SparseVector x = {{1, 0.5f}, {3, 0.25f}, {7, 2.0f}};
  const SparseVector y = {{0, 9.0f}, {3, 4.0f}, {7, 0.5f}, {8, 1.0f}};
  CHECK_EQ(sparse_dot_views(x, y), 2.0f);
  CHECK_EQ(bits(sparse_dot_views({}, y)), 0u);
  CHECK_EQ(bits(sparse_dot_views(x, SparseVector{{2, 1.0f}})), 0u);
}

// The scattered form must give exactly the merged dot product, including the
// +0.0 of vectors with no common term and the rounding of every partial sum.
TEST_CASE(scattered_dot_equals_sparse_dot) {
  std::mt19937_64 rng(20261215);
  constexpr std::uint32_t kVocabulary = 300;
  auto random_vector = [&](std::size_t max_entries) {
    lowlevel::SparseVector v;
    for (std::uint32_t id = 0; id < kVocabulary; ++id) {
      if (rng() % kVocabulary < max_entries) {
        const float weight = rng() % 7 == 0 ? 0.0f
                                            : std::ldexp(static_cast<float>(rng() % 100000 + 1),
                                                         -static_cast<int>(rng() % 20 + 10));
        v.push_back({id, weight});
      }
    }
    return v;
  };
  lowlevel::ScatteredVector scattered(kVocabulary);
  for (int round = 0; round < 2000; ++round) {
    const lowlevel::SparseVector x = random_vector(1 + rng() % 40);
    scattered.load(x);
    for (int k = 0; k < 5; ++k) {
      const lowlevel::SparseVector y = random_vector(rng() % 40);
      const float expected = lowlevel::sparse_dot_views(x, y);
      const float got = scattered.dot(y);
      CHECK_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected));
      // With the rounding allowance, the rough sum never rules out a
      // minimum equal to the exact one.
      const double rough = static_cast<double>(scattered.rough_dot(y));
      CHECK(lowlevel::may_reach(rough, y.size(), got));
    }
  }
}

TEST_CASE(rough_dot_bounds_sums_that_round_up_in_order) {
  // One product of 1 followed by many of 1.5 * 2^-24, just over half an ulp
  // of the running sum: added in order, each addition rounds the sum up by a
  // third, while the interleaved sums gather the small products first; the
  // allowance must cover the gap, at a minimum equal to the in-order sum.
  for (const std::size_t m : {2u, 5u, 64u, 1000u, 4096u}) {
    CASE_LABEL("m=", m);
    lowlevel::SparseVector x, y;
    for (std::uint32_t id = 0; id < m; ++id) {
      x.push_back({id, 1.0f});
      y.push_back({id, id == 0 ? 1.0f : std::ldexp(1.5f, -24)});
    }
    lowlevel::ScatteredVector scattered(m);
    scattered.load(x);
    const float exact = scattered.dot(y);
    const double rough = static_cast<double>(scattered.rough_dot(y));
    CHECK(lowlevel::may_reach(rough, m, exact));
    CHECK(m < 64 || static_cast<double>(exact) > rough);  // the in-order sum really is the larger
  }
}
