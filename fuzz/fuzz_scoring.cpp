// libFuzzer target, differential: the pruned scoring (score_candidates, with
// its prefix filter, norm sketches, bucket notes and rounding allowances)
// against the plain pass that scores every candidate pair by a full merge
// (tests/native/scoring_reference.hpp). Any difference in the kept pairs or
// in one score bit aborts.
//
// Input, read from the front (fuzz/make_seeds.py writes the seeds):
//   byte      ngram_size 1..5
//   byte      LSH bands 1..32
//   byte      LSH rows 1..6
//   u64       seed
//   byte      threshold kind: 0 a random value, 1 the exact score of a pair,
//             2 and 3 the float just below and just above that score
//   u32       the random value (top 24 bits over 2^24), or which pair
//   byte      how many names (up to 40), then one operation each
//             (fuzz/fuzz_input.hpp); duplicates and empty names are dropped,
//             as the pipeline scores unique prepared names
//
// The pruned scoring runs on one thread, inline on the fuzzer's (no pool is
// started per execution), except when the seed is 0 modulo 4: then it runs
// on the default pool (created once per process), cut into slices, so that
// pairs and bucket notes that meet across slices are covered too. The plain
// pass scores every candidate pair once; the pairs at the threshold are
// those of its scores that reach it.
//
// Above threshold 0, the terms are also dealt to 1 to 4 owners by a hash
// of their rank and the seed, as the Spark plan deals them to groups, and
// the pairs each owner's score_owned_buckets keeps, put together, must be
// the plain pass's, each pair kept by one owner.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "parallel/worker_pool.hpp"
#include "scoring/scoring.hpp"
#include "scoring/stripped_names.hpp"
#include "scoring_reference.hpp"
#include "tfidf/tfidf_model.hpp"

namespace {

using lowlevel::ScoredPair;

[[noreturn]] void report(const char* what, float threshold, const std::vector<ScoredPair>& pruned,
                         const std::vector<ScoredPair>& plain) {
  std::fprintf(stderr, "fuzz_scoring: %s at threshold %a: pruned %zu pairs, plain %zu\n", what,
               static_cast<double>(threshold), pruned.size(), plain.size());
  for (std::size_t i = 0; i < pruned.size() || i < plain.size(); ++i) {
    if (i < pruned.size()) {
      std::fprintf(stderr, "  pruned (%u, %u) %a", pruned[i].a, pruned[i].b,
                   static_cast<double>(pruned[i].score));
    }
    if (i < plain.size()) {
      std::fprintf(stderr, "  plain (%u, %u) %a", plain[i].a, plain[i].b,
                   static_cast<double>(plain[i].score));
    }
    std::fprintf(stderr, "\n");
  }
  std::abort();
}

// The pairs of every owner's score_owned_buckets, each owner holding the
// terms whose rank hashes to it, against the plain pass's.
void check_owned_pairs(const lowlevel::NameArena& names, const lowlevel::LshIndex& index,
                       std::size_t n, float threshold, std::uint64_t seed,
                       const std::vector<ScoredPair>& plain) {
  const lowlevel::StagePool pool(std::optional<std::uint64_t>(1), lowlevel::Stage::kScoring);
  const lowlevel::StrippedNames documents = lowlevel::strip_all(names);
  const lowlevel::TfIdfModel model =
      lowlevel::TfIdfModel::fit(documents.views, n, lowlevel::pool_runner());
  const std::uint64_t owners = 1 + (seed >> 8) % 4;
  std::vector<ScoredPair> owned;
  for (std::uint64_t owner = 0; owner < owners; ++owner) {
    const auto mine = [&](std::uint32_t key) {
      return ((key ^ seed) * 0x9E3779B97F4A7C15ull >> 32) % owners == owner;
    };
    const std::optional<std::vector<ScoredPair>> pairs =
        lowlevel::score_owned_buckets(documents, model, index.buckets(), threshold, mine);
    // Where no prefix bound is proven no owner gives pairs; the Spark plan
    // then routes by band.
    if (!pairs) return;
    owned.insert(owned.end(), pairs->begin(), pairs->end());
  }
  std::sort(owned.begin(), owned.end(), lowlevel::pair_less);
  if (!lowlevel::reference::pairs_equal(owned, plain)) {
    report("owned and plain scoring differ", threshold, owned, plain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lowlevel::fuzzing::InputBytes in(data, size);
  const std::size_t n = 1 + in.below(5);
  const std::size_t bands = 1 + in.below(32);
  const std::size_t rows = 1 + in.below(6);
  const std::uint64_t seed = in.u64();
  const std::size_t threshold_kind = in.below(4);
  const std::uint32_t threshold_value = in.u32();

  std::vector<std::string> made;
  std::set<std::string> seen;
  lowlevel::NameArena names;
  const std::size_t count = in.below(41);
  for (std::size_t k = 0; k < count; ++k) {
    std::string name = lowlevel::fuzzing::shaped_name(in, made, n);
    made.push_back(name);
    if (!name.empty() && seen.insert(name).second) names.push_back(name);
  }

  const lowlevel::LshIndex index = lowlevel::reference::index_of(names, seed, bands, rows, n);
  const std::vector<ScoredPair> all = lowlevel::reference::plain_scores(names, index, n, 0.0f);
  float threshold = static_cast<float>(threshold_value >> 8) * 0x1p-24f;
  if (threshold_kind != 0 && !all.empty()) {
    threshold = all[threshold_value % all.size()].score;
    if (threshold_kind == 2) threshold = std::nextafter(threshold, 0.0f);
    if (threshold_kind == 3) threshold = std::nextafter(threshold, 2.0f);
  }

  std::vector<ScoredPair> pruned;
  {
    const lowlevel::StagePool pool(seed % 4 == 0 ? std::nullopt : std::optional<std::uint64_t>(1),
                                   lowlevel::Stage::kScoring);
    pruned = lowlevel::score_candidates(names, index, n, threshold);
  }
  // score_candidates scores no pair among fewer than three unique names.
  std::vector<ScoredPair> plain;
  if (names.size() >= 3) {
    for (const ScoredPair& p : all) {
      if (p.score >= threshold) plain.push_back(p);
    }
  }
  if (!lowlevel::reference::pairs_equal(pruned, plain)) {
    report("pruned and plain scoring differ", threshold, pruned, plain);
  }
  if (threshold > 0.0f && names.size() >= 3) {
    check_owned_pairs(names, index, n, threshold, seed, plain);
  }
  return 0;
}
