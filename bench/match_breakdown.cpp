// The match index without Python: build and save an index, or load one and
// time batches of queries against it, with a hash of the rows so that two
// builds of the engine can be compared on the same file.
//
//   match_breakdown build NAMES_FILE INDEX_FILE
//   match_breakdown match INDEX_FILE QUERIES_FILE [threads|-] [repeat] [threshold]
//
// Both files hold one name per line (bench/README.md shows how to take them
// from a generated input). `match` prints the load time, then per batch its
// wall time and the CPU time of the whole process over it (all threads), the
// row count and a hash of the rows (query, master, score bits, identical).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "match/match_index.hpp"

namespace {

using bench::Clock;
using bench::cpu_seconds;
using bench::seconds_since;

lowlevel::OptionalNames read_names(const char* path) {
  lowlevel::OptionalNames names;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) names.push_back(line);
  return names;
}

// FNV-1a over the rows' four columns.
std::uint64_t rows_hash(const std::vector<lowlevel::MatchRow>& rows) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&](std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (value >> (8 * i)) & 0xff;
      hash *= 0x100000001b3ULL;
    }
  };
  for (const lowlevel::MatchRow& row : rows) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &row.score, sizeof bits);
    mix(row.query);
    mix(row.master);
    mix(bits);
    mix(row.identical ? 1 : 0);
  }
  return hash;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "build" && argc == 4) {
    const lowlevel::OptionalNames names = read_names(argv[2]);
    const auto start = Clock::now();
    const auto index =
        lowlevel::MatchIndex::build(names, lowlevel::MatchSettings{}, {}, std::nullopt, nullptr);
    std::printf("build %.3f s (%zu names, %zu unique)\n", seconds_since(start), index->size(),
                index->unique_count());
    index->save(argv[3]);
    std::printf("file %zu bytes, %.1f per name\n", index->file_bytes(),
                static_cast<double>(index->file_bytes()) / static_cast<double>(index->size()));
    return 0;
  }
  if (mode == "match" && argc >= 4) {
    std::optional<std::uint64_t> threads;
    if (argc > 4 && std::string(argv[4]) != "-") threads = std::stoull(argv[4]);
    const int repeat = argc > 5 ? std::stoi(argv[5]) : 5;
    const float threshold = argc > 6 ? std::stof(argv[6]) : 0.85f;
    auto start = Clock::now();
    const double load_cpu = cpu_seconds();
    const auto index = lowlevel::MatchIndex::load(argv[2]);
    std::printf("load %.3f s %.3f cpu\n", seconds_since(start), cpu_seconds() - load_cpu);
    const lowlevel::OptionalNames queries = read_names(argv[3]);
    for (int r = 0; r < repeat; ++r) {
      start = Clock::now();
      const double cpu = cpu_seconds();
      const std::vector<lowlevel::MatchRow> rows =
          index->match(queries, threshold, std::nullopt, threads);
      std::printf("match %zu queries: %.1f ms wall %.1f ms cpu, %zu rows, hash %016llx\n",
                  queries.size(), seconds_since(start) * 1e3, (cpu_seconds() - cpu) * 1e3,
                  rows.size(), static_cast<unsigned long long>(rows_hash(rows)));
    }
    return 0;
  }
  std::cerr << "usage: match_breakdown build NAMES_FILE INDEX_FILE\n"
               "       match_breakdown match INDEX_FILE QUERIES_FILE [threads|-] [repeat] "
               "[threshold]\n";
  return 2;
}
