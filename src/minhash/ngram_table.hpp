// PermutedNgramTable: the permuted values of every short n-gram of the
// normalized-name alphabet, computed once per call.
//
// A signature entry is the minimum over a name's n-grams of
// (a[i] * hash(g) + b[i]) mod 2^61 - 1, and those values depend only on the
// n-gram g. Normalized names use 36 symbols (a-z, 0-9) once spaces are
// stripped, so for n <= 3 there are at most 46,656 distinct n-grams; with
// their num_perm values tabulated, signing a name is an element-wise minimum
// of table rows instead of num_perm multiply-reduce steps per window. Names
// with any other byte are signed by the MinHasher directly; results are the
// same either way.
//
// Cost: 36^n * num_perm values (46,656 x 128 x 8 bytes = 48 MB for the
// defaults); build() declines when that exceeds its memory budget.
// Immutable after build; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/parallel_runner.hpp"
#include "minhash/minhasher.hpp"

namespace lowlevel {

class PermutedNgramTable {
 public:
  // Runs body(i) for every i in [0, count), possibly concurrently.
  using ParallelRunner = lowlevel::ParallelRunner;

  // Largest table build() makes, in bytes.
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

  // A table for n-grams of `ngram_size` bytes, or nothing when n > 3 or the
  // table would exceed kMaxBytes. `hasher` must outlive the table.
  static std::optional<PermutedNgramTable> build(const MinHasher& hasher, std::size_t ngram_size,
                                                 const ParallelRunner& run);

  // The same values as hasher.signature(name, ngram_size, out).
  void signature(std::string_view name, std::uint64_t* out) const;

 private:
  PermutedNgramTable(const MinHasher& hasher, std::size_t ngram_size);

  const MinHasher* hasher_;
  std::size_t ngram_size_;
  std::size_t perms_;
  std::vector<std::uint64_t> values_;  // row g at values_[g * perms_]
};

}  // namespace lowlevel
