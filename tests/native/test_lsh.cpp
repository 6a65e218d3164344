// LSH banding and candidate pairs. Hard-coded keys come from
// tools/candidate_reference.py (`vectors`).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/errors.hpp"
#include "common/indices.hpp"
#include "lsh/lsh_index.hpp"

using namespace lowlevel;

namespace {

std::string error_text(std::uint64_t seed, std::size_t bands, std::size_t rows) {
  try {
    LshIndex index(seed, bands, rows);
  } catch (const InternalError& e) {
    return e.what();
  }
  return "";
}

// Files every signature (id = position) and returns the pairs.
std::vector<CandidatePair> pairs_of(LshIndex& index,
                                    const std::vector<std::vector<std::uint64_t>>& signatures) {
  std::vector<std::uint64_t> keys(index.bands());
  for (std::size_t id = 0; id < signatures.size(); ++id) {
    index.band_keys(signatures[id].data(), signatures[id].size(), keys.data());
    index.file(static_cast<std::uint32_t>(id), keys.data());
  }
  index.finish_filing();
  return index.candidate_pairs();
}

std::vector<CandidatePair> listed(
    std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ps) {
  std::vector<CandidatePair> out;
  for (const auto& [a, b] : ps) out.push_back({a, b});
  return out;
}

}  // namespace

TEST_CASE(lsh_construction_failures) {
  // A zero product is reported as the MinHasher's failure, before the
  // band/row check gets a chance.
  CHECK_EQ(error_text(0, 0, 4), std::string("num_perm must be > 0"));
  CHECK_EQ(error_text(0, 4, 0), std::string("num_perm must be > 0"));
  CHECK_EQ(error_text(0, 0, 0), std::string("num_perm must be > 0"));
  CHECK(!error_text(0, std::size_t{1} << 63, 4).empty());
  CHECK_EQ(error_text(0, 1, 1), std::string(""));
}

TEST_CASE(band_keys_reference_values) {
  LshIndex index(5, 2, 2);
  const std::array<std::uint64_t, 4> keys = {0x76AD38580DB1682C, 0x094274AA7205CB9B,
                                             0x11A49DDEB7A8B6BF, 0xE1827B4CF49170AB};
  CHECK(index.band_hash_keys() == keys);
  const std::uint64_t signature[] = {0, 1, kMersenne61 - 1, kNoNgram};
  std::uint64_t out[2];
  index.band_keys(signature, 4, out);
  CHECK_EQ(out[0], 0xB0166288B3BC838Cull);
  CHECK_EQ(out[1], 0x99ACBCCDB8EDC54Full);
  try {
    index.band_keys(signature, 3, out);
    CHECK(false);
  } catch (const InternalError& e) {
    CHECK_EQ(std::string(e.what()), std::string("signature length must equal bands*rows"));
  }
}

TEST_CASE(candidate_pairs_sorted_and_deduplicated) {
  // Band keys chosen by hand: buckets {0,5,7} (band 0 key 10), {2,3} (band 1
  // key 20), {0,5} again in band 1 (key 21), and a key shared across bands
  // by ids 3 and 6 (band 0 key 30 = band 1 key 30), and id 4 alone under
  // one key in both bands (no pair with itself). Bucket order differs from
  // pair order on purpose.
  LshIndex index(0, 2, 1);
  const std::uint64_t keys[8][2] = {{10, 21}, {1, 2},   {3, 20}, {30, 20},
                                    {40, 40}, {10, 21}, {6, 30}, {10, 7}};
  for (std::uint32_t id = 0; id < 8; ++id) index.file(id, keys[id]);
  index.finish_filing();
  CHECK(index.candidate_pairs() == listed({{0, 5}, {0, 7}, {2, 3}, {3, 6}, {5, 7}}));
  std::vector<std::uint32_t> row;
  index.buckets().candidates_of(0, row);
  CHECK(row == std::vector<std::uint32_t>({5, 7}));
  index.buckets().candidates_of(100, row);
  CHECK(row.empty());
}

TEST_CASE(candidate_pairs_match_naive_reference) {
  std::mt19937_64 rng(99);
  struct Shape {
    std::size_t bands, rows, names, alphabet;
  };
  const Shape shapes[] = {{4, 2, 60, 3}, {1, 3, 40, 2}, {6, 1, 50, 5}, {8, 4, 200, 2}};
  for (const Shape& s : shapes) {
    CASE_LABEL("bands=", s.bands, " rows=", s.rows, " names=", s.names, " alphabet=", s.alphabet);
    LshIndex index(rng(), s.bands, s.rows);
    // Few distinct values make equal bands common.
    std::vector<std::vector<std::uint64_t>> signatures(s.names);
    for (auto& sig : signatures) {
      sig.resize(s.bands * s.rows);
      for (auto& v : sig) v = rng() % s.alphabet;
    }
    // Reference: a map of bucket lists and a set of pairs.
    std::map<std::uint64_t, std::vector<std::uint32_t>> buckets;
    std::vector<std::uint64_t> keys(s.bands);
    for (std::size_t id = 0; id < s.names; ++id) {
      index.band_keys(signatures[id].data(), signatures[id].size(), keys.data());
      for (const std::uint64_t k : keys) buckets[k].push_back(static_cast<std::uint32_t>(id));
    }
    std::set<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (const auto& [key, ids] : buckets) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t j = i + 1; j < ids.size(); ++j) expected.insert({ids[i], ids[j]});
      }
    }
    const auto got = pairs_of(index, signatures);
    CHECK_EQ(got.size(), expected.size());
    CHECK(std::equal(
        got.begin(), got.end(), expected.begin(), expected.end(),
        [](const CandidatePair& p, const auto& q) { return p.a == q.first && p.b == q.second; }));
  }
}

TEST_CASE(banding_with_one_band_or_one_row) {
  // Two signatures equal everywhere except position 1.
  const std::vector<std::vector<std::uint64_t>> near = {{1, 2, 3, 4}, {1, 9, 3, 4}};
  LshIndex one_band(0, 1, 4);
  CHECK(pairs_of(one_band, near).empty());
  LshIndex one_row(0, 4, 1);
  CHECK(pairs_of(one_row, near) == listed({{0, 1}}));
  // Equal values in different bands are different keys.
  const std::vector<std::vector<std::uint64_t>> shifted = {{1, 2, 3, 4}, {2, 3, 4, 1}};
  LshIndex shifted_index(0, 4, 1);
  CHECK(pairs_of(shifted_index, shifted).empty());
}

TEST_CASE(names_without_ngrams_are_all_candidates) {
  LshIndex index(3, 32, 4);
  std::vector<std::vector<std::uint64_t>> signatures;
  for (const char* name : {"ab", "abcdef", "a b", "", "\xc3\xa9", "zyxwvu"}) {
    CASE_LABEL("name '", name, "'");
    signatures.push_back(index.minhasher().signature(name, 3));
  }
  CHECK(pairs_of(index, signatures) == listed({{0, 2}, {0, 3}, {0, 4}, {2, 3}, {2, 4}, {3, 4}}));
}

TEST_CASE(lsh_reads_require_finished_filing) {
  LshIndex index(0, 2, 2);
  CHECK(index.candidate_pairs().empty());  // nothing filed: nothing to sort
  const std::uint64_t keys[2] = {1, 2};
  index.file(0, keys);
  index.file(1, keys);
  CHECK_THROWS(index.candidate_pairs(), InternalError);
  index.finish_filing();
  CHECK(index.candidate_pairs() == listed({{0, 1}}));
  CHECK_THROWS(index.file(2, keys), InternalError);
}

TEST_CASE(relabeled_buckets_give_the_same_pairs) {
  // Families of ids sharing buckets, some ids in none; the rows under any
  // relabeling, mapped back, are the rows of the original buckets, and the
  // unsorted rows hold the same ids as the sorted ones.
  std::mt19937_64 rng(7);
  LshIndex index(rng(), 6, 1);
  std::vector<std::vector<std::uint64_t>> signatures(300);
  for (auto& sig : signatures) {
    sig.resize(6);
    for (auto& v : sig) v = rng() % 8 == 0 ? rng() : rng() % 5;
  }
  const auto expected = pairs_of(index, signatures);
  const BucketList& buckets = index.buckets();
  std::vector<std::uint32_t> original = buckets.ids_by_first_bucket();
  std::shuffle(original.begin(), original.end(), rng);
  std::vector<std::uint32_t> label(buckets.id_limit(), kNoIndex);
  for (std::size_t r = 0; r < original.size(); ++r) {
    label[original[r]] = static_cast<std::uint32_t>(r);
  }
  const BucketList relabeled = buckets.relabeled(label, original.size());

  std::set<std::pair<std::uint32_t, std::uint32_t>> got;
  std::vector<std::uint32_t> row, sorted_row, seen(relabeled.id_limit(), 0);
  CandidateRow unsorted;
  for (std::uint32_t r = 0; r < relabeled.id_limit(); ++r) {
    relabeled.unsorted_candidates_of(r, unsorted, seen);
    row.assign(unsorted.ids.begin(),
               unsorted.ids.begin() + static_cast<std::ptrdiff_t>(unsorted.size));
    relabeled.candidates_of(r, sorted_row);
    std::sort(row.begin(), row.end());
    CHECK(row == sorted_row);
    for (const std::uint32_t b : row) {
      const auto [x, y] = std::minmax(original[r], original[b]);
      CHECK(got.insert({x, y}).second);  // every pair met once
    }
  }
  CHECK(std::equal(
      got.begin(), got.end(), expected.begin(), expected.end(),
      [](const auto& q, const CandidatePair& p) { return p.a == q.first && p.b == q.second; }));

  // A label out of range, or two ids of one bucket under one label.
  std::vector<std::uint32_t> bad = label;
  bad[original[0]] = static_cast<std::uint32_t>(original.size());
  CHECK_THROWS(buckets.relabeled(bad, original.size()), InternalError);
  bad = label;
  std::uint32_t a = 0;
  for (buckets.candidates_of(a, row); row.empty(); buckets.candidates_of(a, row)) ++a;
  bad[row[0]] = bad[a];
  CHECK_THROWS(buckets.relabeled(bad, original.size()), InternalError);
}

TEST_CASE(buckets_from_crowded_key_ranges_filed_in_any_order) {
  // Keys alike in their top bits land in one part and one run of the
  // part's sort, long enough to leave the insertion sort; ids come shuffled,
  // some under several equal keys (one membership each).
  std::mt19937_64 rng(3);
  constexpr std::size_t kBands = 3;
  std::vector<std::uint32_t> ids(2000);
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), rng);
  LshIndex index(0, kBands, 1);
  std::map<std::uint64_t, std::set<std::uint32_t>> reference;
  for (const std::uint32_t id : ids) {
    std::uint64_t keys[kBands];
    for (auto& k : keys) {
      const std::uint64_t crowd = rng() % 3;  // 0: one sub-range, 1: next, 2: anywhere
      k = crowd == 2 ? rng() : (std::uint64_t{0xABCDE} + crowd) << 44 | rng() % 700;
      reference[k].insert(id);
    }
    index.file(id, keys);
  }
  index.finish_filing();
  std::set<std::pair<std::uint32_t, std::uint32_t>> expected;
  for (const auto& [key, members] : reference) {
    for (auto i = members.begin(); i != members.end(); ++i) {
      for (auto j = std::next(i); j != members.end(); ++j) expected.insert({*i, *j});
    }
  }
  const auto got = index.candidate_pairs();
  CHECK_EQ(got.size(), expected.size());
  CHECK(std::equal(
      got.begin(), got.end(), expected.begin(), expected.end(),
      [](const CandidatePair& p, const auto& q) { return p.a == q.first && p.b == q.second; }));
}

TEST_CASE(bucket_rows_indexed_in_stretches_equal_rows_indexed_in_one) {
  // A list long enough to be indexed in stretches when a runner is lent.
  std::mt19937_64 rng(13);
  std::vector<std::uint32_t> members;
  constexpr std::uint32_t kIds = 5000;
  while (members.size() < 100000) {
    const std::size_t size = 2 + rng() % 30;
    std::set<std::uint32_t> bucket;
    while (bucket.size() < size) bucket.insert(static_cast<std::uint32_t>(rng() % kIds));
    members.insert(members.end(), bucket.begin(), bucket.end());
    members.push_back(kNoIndex);
  }
  const ParallelRunner backwards = [](std::size_t count,
                                      const std::function<void(std::size_t)>& body) {
    for (std::size_t i = count; i-- > 0;) body(i);
  };
  std::vector<std::uint32_t> identity(kIds);
  for (std::uint32_t i = 0; i < kIds; ++i) identity[i] = i;
  const BucketList plain(members, kIds);
  const BucketList stretched = plain.relabeled(identity, kIds, backwards);
  std::vector<std::uint32_t> x, y;
  bool equal = true;
  for (std::uint32_t a = 0; a < kIds; ++a) {
    plain.candidates_of(a, x);
    stretched.candidates_of(a, y);
    equal = equal && x == y;
  }
  CHECK(equal);
}

TEST_CASE(buckets_visited_in_parts_once_each_in_list_order) {
  std::mt19937_64 rng(29);
  std::vector<std::uint32_t> members;
  std::vector<std::vector<std::uint32_t>> expected;
  while (members.size() < 300000) {
    const std::size_t size = 2 + (rng() % 8 == 0 ? rng() % 300 : rng() % 3);
    std::set<std::uint32_t> bucket;
    while (bucket.size() < size) bucket.insert(static_cast<std::uint32_t>(rng() % 5000));
    expected.emplace_back(bucket.begin(), bucket.end());
    members.insert(members.end(), bucket.begin(), bucket.end());
    members.push_back(kNoIndex);
  }
  const BucketList buckets(members, 5000);
  CHECK(buckets.parts() > std::size_t{2});
  std::vector<std::vector<std::uint32_t>> visited;
  bool padded = true;
  for (std::size_t part = 0; part < buckets.parts(); ++part) {
    buckets.for_each_bucket(part, [&](std::span<const std::uint32_t> bucket) {
      visited.emplace_back(bucket.begin(), bucket.end());
      padded = padded && bucket.data()[bucket.size()] == kNoIndex;
    });
  }
  CHECK(padded);
  CHECK(visited == expected);
  CHECK_EQ(BucketList().parts(), std::size_t{0});
}
