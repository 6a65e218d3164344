// The parameters of a clustering or candidate-pairs call, with their defaults,
// limits and checks: the one home of these facts for the engine, the binding,
// the stage kernels and (through the kernels module, which exports the
// defaults) the distributed wrapper.
//
// A PipelineConfig is a plain value: the binding fills it with the GIL held,
// and the pipeline that receives it owns it for the call. The checks are
// pure functions; each throws ArgumentError (raised as ValueError) with the
// text of the first limit broken.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
inline constexpr bool kDefaultReturnCanonical = true;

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

// The integer parameters of a call that a PipelineConfig holds, by the name
// the module gives them; their defaults are the field's initial values.
struct IntegerParameter {
  std::string_view name;
  std::uint64_t PipelineConfig::*field;
};
inline constexpr std::array<IntegerParameter, 7> kIntegerParameters{{
    {"seed", &PipelineConfig::seed},
    {"ngram_size", &PipelineConfig::ngram_size},
    {"lsh_bands", &PipelineConfig::lsh_bands},
    {"lsh_rows", &PipelineConfig::lsh_rows},
    {"hub_radius_max", &PipelineConfig::hub_radius_max},
    {"diameter_check_min_size", &PipelineConfig::diameter_check_min_size},
    {"max_name_length", &PipelineConfig::max_name_length},
}};

// Largest lsh_bands * lsh_rows (the MinHash signature length) accepted. Far
// beyond any useful tuning, small enough that the per-call parameters and a
// signature per worker always fit in memory.
inline constexpr std::uint64_t kMaxSignatureLength = 65536;

// Which call a config is checked for: both check the same limits, but say so
// in words of their own.
enum class ConfigCall { kClusters, kCandidatePairs };

// The checks of a call, in this order: `score` (the threshold of a
// clustering call, the min_score of a candidate-pairs call) in [0, 1], then
// ngram_size, lsh_bands and lsh_rows at least 1, then the signature length.
void validate_config(const PipelineConfig& config, float score, ConfigCall call);

// The single checks the calls are made of, for calls that take only some of
// the parameters: `value` in [0, 1] (NaN fails), the message naming `param`;
// ngram_size >= 1; lsh_bands and lsh_rows >= 1 with their product at most
// kMaxSignatureLength.
void validate_unit_interval(float value, std::string_view param);
void validate_ngram_size(std::uint64_t ngram_size);
void validate_bands(std::uint64_t bands, std::uint64_t rows);

// The shortest decimal text that reads back as `value` in single precision,
// without exponent and without a trailing ".0"; NaN, inf and -inf for the
// special values.
std::string format_float32(float value);

}  // namespace lowlevel
