// libFuzzer target: the whole engine pipeline on a small random name list.
//
// The input bytes choose the parameters (each within the range a validated
// call can reach) and a list of up to 40 names over a small alphabet, so that
// names share n-grams and land in the same buckets often. Names may repeat,
// be absent, or be edits of earlier names, which gives chains and hubs. The
// pipelines then run on one thread, inline on the fuzzer's (no pool is
// started per execution), and their results are checked for shape; the
// sanitizers catch the rest.
//
// Independence of the thread count is checked on a sixteenth of the inputs
// each, chosen by a hash of the whole input: against the default pool
// (created once per process) when it is 1 modulo 16, against a dedicated
// pool of two workers (started for each stage, as a call with n_threads=2
// does) when it is 9 modulo 16. Checking every input would halve the rate
// for a property that holds by construction (every map writes slots that one
// task owns). A byte of the input would not do: inputs that reach the pools'
// code are kept for their coverage, their mutants keep the byte, and the
// corpus drifted until most executions started a dozen threads.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/indices.hpp"
#include "pipeline/pairwise_cosines.hpp"
#include "pipeline/pipelines.hpp"
#include "scoring/scoring.hpp"

namespace {

constexpr std::size_t kPairwiseNames = 12;

// FNV-1a: any change to the input moves it.
std::uint64_t input_hash(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h;
}

void fail(const char* what) {
  __builtin_printf("fuzz_pipeline: %s\n", what);
  std::abort();
}

std::string make_name(FuzzedDataProvider& in, const std::vector<std::string>& earlier) {
  // Mostly printable, with the odd accented letter, ampersand or stray byte.
  static constexpr const char* kPieces[] = {
      "a",    "b",    "c",   "e",   "o",   " ",   " ",        "-",
      "&",    ".",    "co",  "ltd", "inc", "and", "\xC3\xA9", "\xEF\xBC\xA1",
      "\xFF", "gmbh", "the", "1",   "x"};
  std::string name;
  if (!earlier.empty() && in.ConsumeBool()) {
    name = earlier[in.ConsumeIntegralInRange<std::size_t>(0, earlier.size() - 1)];
    if (!name.empty() && in.ConsumeBool()) {
      name.erase(in.ConsumeIntegralInRange<std::size_t>(0, name.size() - 1), 1);
    }
  }
  const std::size_t pieces = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t k = 0; k < pieces; ++k) {
    name += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
  }
  return name;
}

void check_pairs(const std::vector<lowlevel::ScoredPair>& pairs, std::size_t unique,
                 float min_score) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& p = pairs[i];
    if (!(p.a < p.b && p.b < unique)) fail("pair indices out of order or range");
    if (!(p.score >= min_score && p.score <= 1.0001f)) fail("pair score out of range");
    if (i > 0 && !(pairs[i - 1].a < p.a || (pairs[i - 1].a == p.a && pairs[i - 1].b < p.b))) {
      fail("pairs not ascending");
    }
  }
}

bool same_pairs(const std::vector<lowlevel::ScoredPair>& x,
                const std::vector<lowlevel::ScoredPair>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].a != y[i].a || x[i].b != y[i].b ||
        __builtin_memcmp(&x[i].score, &y[i].score, sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

bool same_clusters(const lowlevel::ClusterResult& x, const lowlevel::ClusterResult& y) {
  if (x.cluster_ids != y.cluster_ids || x.flagged_cluster_ids != y.flagged_cluster_ids) {
    return false;
  }
  if (x.cluster_names.size() != y.cluster_names.size()) return false;
  for (std::size_t i = 0; i < x.cluster_names.size(); ++i) {
    if (x.cluster_names[i] != y.cluster_names[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  lowlevel::PipelineConfig config;
  config.seed = in.ConsumeIntegral<std::uint64_t>();
  config.ngram_size = in.ConsumeIntegralInRange<std::uint64_t>(1, 40);
  config.lsh_bands = in.ConsumeIntegralInRange<std::uint64_t>(1, 24);
  config.lsh_rows = in.ConsumeIntegralInRange<std::uint64_t>(1, 6);
  config.hub_radius_max = in.ConsumeIntegralInRange<std::uint64_t>(0, 5);
  config.diameter_check_min_size = in.ConsumeIntegralInRange<std::uint64_t>(0, 8);
  config.max_name_length = in.ConsumeBool() ? 256 : in.ConsumeIntegralInRange<std::uint64_t>(0, 40);
  config.threshold = in.ConsumeFloatingPointInRange<float>(0.0f, 1.0f);
  const float min_score =
      in.ConsumeBool() ? 0.0f : in.ConsumeFloatingPointInRange<float>(0.0f, 1.0f);

  lowlevel::AliasMapping aliases;
  const std::size_t alias_count = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  std::vector<std::string> made;
  for (std::size_t k = 0; k < alias_count; ++k) {
    std::string canonical = make_name(in, made);
    std::vector<std::string> variants;
    const std::size_t variant_count = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    for (std::size_t v = 0; v < variant_count; ++v) variants.push_back(make_name(in, made));
    made.push_back(canonical);
    aliases.emplace_back(std::move(canonical), std::move(variants));
  }

  lowlevel::OptionalNames names;
  std::vector<std::string> present;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 40);
  for (std::size_t k = 0; k < count && in.remaining_bytes() > 0; ++k) {
    if (in.ConsumeIntegralInRange<int>(0, 9) == 0) {
      names.push_absent();
      continue;
    }
    made.push_back(make_name(in, made));
    names.push_back(made.back());
    present.push_back(made.back());
  }

  const auto run = [&](std::optional<std::uint64_t> n_threads) {
    lowlevel::PipelineConfig c = config;
    c.aliases = lowlevel::AliasTable::build(&aliases);
    c.n_threads = n_threads;
    lowlevel::CandidatePairsResult pairs = lowlevel::candidate_pairs_pipeline(names, c, min_score);
    c.aliases = lowlevel::AliasTable::build(&aliases);
    lowlevel::ClusterResult clusters = lowlevel::cluster_pipeline(names, std::move(c));
    return std::make_pair(std::move(pairs), std::move(clusters));
  };
  const auto [pairs, clusters] = run(std::uint64_t{1});

  const std::size_t unique = pairs.names.unique_normalized.size();
  check_pairs(pairs.pairs, unique, min_score);
  if (pairs.names.original_to_unique.size() != names.size()) fail("original_to_unique size");
  if (clusters.cluster_ids.size() != names.size()) fail("cluster_ids size");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool mapped = pairs.names.original_to_unique[i] != lowlevel::kNoIndex;
    if (mapped && pairs.names.original_to_unique[i] >= unique) fail("unique index out of range");
    if (mapped != (clusters.cluster_ids[i] != lowlevel::kNoIndex)) {
      fail("clustered positions differ from prepared positions");
    }
    if (mapped && clusters.cluster_ids[i] >= clusters.cluster_names.size()) {
      fail("cluster id out of range");
    }
  }
  for (std::size_t i = 0; i < clusters.flagged_cluster_ids.size(); ++i) {
    if (clusters.flagged_cluster_ids[i] >= clusters.cluster_names.size()) fail("flag range");
    if (i > 0 && clusters.flagged_cluster_ids[i - 1] >= clusters.flagged_cluster_ids[i]) {
      fail("flags not ascending");
    }
  }

  const std::uint64_t check = input_hash(data, size) % 16;
  if (check == 1 || check == 9) {
    const auto [pairs_n, clusters_n] =
        run(check == 1 ? std::nullopt : std::optional<std::uint64_t>(2));
    if (!same_pairs(pairs.pairs, pairs_n.pairs)) fail("pairs depend on the thread count");
    if (!same_clusters(clusters, clusters_n)) fail("clusters depend on the thread count");
  }

  // Every pair of the first few names: all of them would make this quadratic
  // check a quarter of an execution.
  if (present.size() > kPairwiseNames) present.resize(kPairwiseNames);
  const std::vector<lowlevel::ScoredPair> all =
      lowlevel::pairwise_count_cosines(present, static_cast<std::size_t>(config.ngram_size));
  if (all.size() != present.size() * (present.size() - (present.empty() ? 0 : 1)) / 2) {
    fail("pairwise pair count");
  }
  for (const auto& p : all) {
    if (!(p.score >= 0.0f && p.score <= 1.0001f)) fail("pairwise score out of range");
  }
  return 0;
}
