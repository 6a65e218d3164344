// The parameters of a clustering or candidate-pairs call, with their defaults
// and limits: the one home of these facts for the engine, the binding, the
// stage kernels and (through the kernels module) the distributed wrapper.
//
// A PipelineConfig is a plain value: the binding fills it with the GIL held,
// and the pipeline that receives it owns it for the call.
#pragma once

#include <cstdint>
#include <optional>

#include "prepare/prepared_names.hpp"

namespace lowlevel {

// The defaults of the module's tuning parameters, for a caller that leaves
// one out. The binding and PipelineConfig both take them from here.
inline constexpr std::uint64_t kDefaultSeed = 0;
inline constexpr std::uint64_t kDefaultNgramSize = 3;
inline constexpr std::uint64_t kDefaultBands = 32;
inline constexpr std::uint64_t kDefaultRows = 4;
inline constexpr std::uint64_t kDefaultHubRadiusMax = 2;
inline constexpr std::uint64_t kDefaultDiameterCheckMinSize = 5;
inline constexpr std::uint64_t kDefaultMaxNameLength = 256;
inline constexpr float kDefaultThreshold = 0.85f;
inline constexpr float kDefaultMinScore = 0.0f;

// The converted parameters of a clustering or candidate-pairs call.
struct PipelineConfig {
  std::optional<std::uint64_t> n_threads;
  AliasTable aliases;
  std::uint64_t seed = kDefaultSeed;
  std::uint64_t ngram_size = kDefaultNgramSize;
  std::uint64_t lsh_bands = kDefaultBands;
  std::uint64_t lsh_rows = kDefaultRows;
  std::uint64_t hub_radius_max = kDefaultHubRadiusMax;
  std::uint64_t diameter_check_min_size = kDefaultDiameterCheckMinSize;
  std::uint64_t max_name_length = kDefaultMaxNameLength;
  float threshold = kDefaultThreshold;  // cluster_pipeline only
};

// Largest lsh_bands * lsh_rows (the MinHash signature length) accepted. Far
// beyond any useful tuning, small enough that the per-call parameters and a
// signature per worker always fit in memory.
inline constexpr std::uint64_t kMaxSignatureLength = 65536;

}  // namespace lowlevel
