// Engine-level stage timings of cluster_lists on a file of names, without
// Python: where does a call spend its time?
//
//   stage_breakdown NAMES_FILE [threads|-] [--rows]
//
// NAMES_FILE holds one name per line (bench/README.md shows how to take
// them from a generated input). Prints one line per stage with its wall
// time and the CPU time of the whole process over it (all threads; steadier
// than wall time on a shared machine), and the counts that drive the costs
// (unique names, kept edges; with --rows, the candidate pairs, counted on
// one thread before scoring).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "cluster/build_clusters.hpp"
#include "parallel/worker_pool.hpp"
#include "pipeline/pipelines.hpp"
#include "scoring/scoring.hpp"

namespace {

using bench::Clock;
using bench::cpu_seconds;
using bench::seconds_since;

// A stage's start: its wall clock and the process CPU time.
struct Mark {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();
};

// "<stage> <wall> s <cpu> cpu" for the stage begun at `mark`.
void print_stage(const char* stage, const Mark& mark) {
  std::printf("%-28s %8.3f s %8.3f cpu", stage, seconds_since(mark.wall), cpu_seconds() - mark.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: stage_breakdown NAMES_FILE [threads|-] [--rows]\n";
    return 2;
  }
  lowlevel::OptionalNames names;
  {
    std::ifstream in(argv[1], std::ios::binary);
    std::string line;
    while (std::getline(in, line)) names.push_back(line);
  }
  lowlevel::PipelineConfig config;
  if (argc > 2 && std::string(argv[2]) != "-") config.n_threads = std::stoull(argv[2]);
  const bool count_rows = argc > 3 && std::string(argv[3]) == "--rows";

  Mark mark;
  lowlevel::CandidateIndex index{lowlevel::LshIndex(config.seed, config.lsh_bands, config.lsh_rows),
                                 {}};
  index.names = lowlevel::prepare_stage(names, config);
  print_stage("preparation", mark);
  std::printf("  (%zu names, %zu unique)\n", names.size(), index.names.unique_normalized.size());

  mark = Mark();
  lowlevel::signature_stage(index.names.unique_normalized, config.n_threads,
                            static_cast<std::size_t>(config.ngram_size), index.lsh);
  print_stage("signatures + buckets", mark);
  std::printf("\n");

  if (count_rows) {
    mark = Mark();
    std::size_t candidates = 0;
    std::vector<std::uint32_t> row;
    const lowlevel::BucketList& buckets = index.lsh.buckets();
    for (std::size_t a = 0; a < index.lsh.id_limit(); ++a) {
      buckets.candidates_of(static_cast<std::uint32_t>(a), row);
      candidates += row.size();
    }
    print_stage("candidate rows only", mark);
    std::printf("  (%zu candidate pairs, one thread)\n", candidates);
  }

  mark = Mark();
  std::vector<lowlevel::ScoredPair> kept;
  {
    lowlevel::StagePool pool(config.n_threads, lowlevel::Stage::kScoring);
    kept = lowlevel::score_candidates(index.names.unique_normalized, index.lsh, config.ngram_size,
                                      config.threshold);
  }
  print_stage("scoring", mark);
  std::printf("  (%zu edges kept)\n", kept.size());

  mark = Mark();
  std::vector<lowlevel::Edge> edges;
  edges.reserve(kept.size());
  for (const auto& p : kept) edges.push_back({p.a, p.b});
  lowlevel::StagePool pool(config.n_threads, lowlevel::Stage::kClustering);
  const lowlevel::ClusterResult result = lowlevel::build_clusters_from_edges(
      index.names.unique_normalized.size(), edges, index.names.unique_normalized,
      index.names.original_to_unique, config.hub_radius_max, config.diameter_check_min_size,
      lowlevel::pool_runner());
  print_stage("clustering", mark);
  std::printf("  (%zu clusters, %zu flagged)\n", result.cluster_names.size(),
              result.flagged_cluster_ids.size());
  return 0;
}
