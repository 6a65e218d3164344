// Engine-level stage timings of cluster_lists on a file of names, without
// Python: where does a call spend its time?
//
//   stage_breakdown NAMES_FILE [threads|-] [--rows]
//
// NAMES_FILE holds one name per line (bench/README.md shows how to take
// them from a generated input). Prints one line per stage with its wall
// time, the CPU time of all threads in it (steadier than wall time on a
// shared machine), and the counts that drive the costs (unique names, kept edges; with
// --rows, the candidate pairs, counted on one thread before scoring).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "builder/pipelines.hpp"
#include "builder/pools.hpp"
#include "builder/scoring.hpp"
#include "cluster/build_clusters.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system time of every thread of the process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall time since `start` and CPU time since `cpu_start`, as one column pair.
void print_stage(const char* stage, Clock::time_point start, double cpu_start) {
  std::printf("%-28s %8.3f s %8.3f cpu", stage, seconds_since(start), cpu_seconds() - cpu_start);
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

  auto start = Clock::now();
  double cpu = cpu_seconds();
  lowlevel::CandidateIndex index{lowlevel::LshIndex(config.seed, config.lsh_bands, config.lsh_rows),
                                 {}};
  index.names = lowlevel::prepare_stage(names, config);
  print_stage("preparation", start, cpu);
  std::printf("  (%zu names, %zu unique)\n", names.size(), index.names.unique_normalized.size());

  start = Clock::now();
  cpu = cpu_seconds();
  lowlevel::signature_stage(index.names.unique_normalized, config, index.lsh);
  print_stage("signatures + buckets", start, cpu);
  std::printf("\n");

  if (count_rows) {
    start = Clock::now();
    std::size_t candidates = 0;
    std::vector<std::uint32_t> row;
    const lowlevel::BucketList& buckets = index.lsh.buckets();
    for (std::size_t a = 0; a < index.lsh.id_limit(); ++a) {
      buckets.candidates_of(static_cast<std::uint32_t>(a), row);
      candidates += row.size();
    }
    std::printf("%-28s %8.3f s  (%zu candidate pairs, one thread)\n", "candidate rows only",
                seconds_since(start), candidates);
  }

  start = Clock::now();
  cpu = cpu_seconds();
  std::vector<lowlevel::ScoredPair> kept;
  {
    lowlevel::StagePool pool(config.n_threads, "scoring");
    kept = lowlevel::score_candidates(index.names.unique_normalized, index.lsh, config.ngram_size,
                                      config.threshold);
  }
  print_stage("scoring", start, cpu);
  std::printf("  (%zu edges kept)\n", kept.size());

  start = Clock::now();
  cpu = cpu_seconds();
  std::vector<lowlevel::Edge> edges;
  edges.reserve(kept.size());
  for (const auto& p : kept) edges.push_back({p.a, p.b});
  lowlevel::StagePool pool(config.n_threads, "clustering");
  const lowlevel::ClusterResult result = lowlevel::build_clusters_from_edges(
      index.names.unique_normalized.size(), edges, index.names.unique_normalized,
      index.names.original_to_unique, config.hub_radius_max, config.diameter_check_min_size,
      lowlevel::pool_runner());
  print_stage("clustering", start, cpu);
  std::printf("  (%zu clusters, %zu flagged)\n", result.cluster_names.size(),
              result.flagged_cluster_ids.size());
  return 0;
}
