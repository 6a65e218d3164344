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
// Only the n-grams found in the names to sign get a row, and the rows lie
// in order of how often a sample of the names uses them: a name reads a
// row per window, a kilobyte each, and the few thousand common n-grams
// that take most of the reads then sit in a few megabytes, whose pages the
// processor keeps mapped, instead of anywhere in a table of 48.
//
// Cost: num_perm values per n-gram found (at most 36^n; 46,656 x 128 x 8
// bytes = 48 MB for the defaults; build() declines when that exceeds its
// memory budget), and 4 bytes per possible n-gram: a few thousand names
// use a small part of the alphabet's n-grams. Immutable after build; safe
// to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/name_arena.hpp"
#include "minhash/minhasher.hpp"
#include "parallel/parallel_runner.hpp"

namespace lowlevel {

class PermutedNgramTable {
 public:
  // Runs body(i) for every i in [0, count), possibly concurrently.
  using ParallelRunner = lowlevel::ParallelRunner;

  // Largest table build() makes, in bytes.
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;
  // Longest n-grams a table is made for.
  static constexpr std::size_t kMaxNgramSize = 3;

  // The n-grams of `ngram_size` bytes the alphabet can form (36^n): the
  // entries of a table's index, whatever names it is built for. 0 for the
  // sizes no table is made for (0 and above kMaxNgramSize).
  static std::size_t possible_ngrams(std::size_t ngram_size) noexcept;

  // A table for the n-grams of `ngram_size` bytes found in `names`, or
  // nothing when n > kMaxNgramSize or the table would exceed kMaxBytes.
  // `hasher` must outlive the table.
  static std::optional<PermutedNgramTable> build(const MinHasher& hasher, std::size_t ngram_size,
                                                 const NameArena& names, const ParallelRunner& run);

  // The same values as hasher.signature(name, ngram_size, out), for a name
  // of the arena the table was built for.
  void signature(std::string_view name, std::uint64_t* out) const;

 private:
  PermutedNgramTable(const MinHasher& hasher, std::size_t ngram_size);

  // Calls fn(g) with the n-gram of each window of `name` (its number in
  // base 36, below 36^n), spaces skipped, and
  // returns true; returns false (having called fn for some windows or none)
  // when a byte of the name is outside the alphabet.
  template <class Fn>
  bool for_each_row(std::string_view name, Fn&& fn) const;

  const MinHasher* hasher_;
  std::size_t ngram_size_;
  std::size_t perms_;
  // The row of n-gram g (kNoRow for those no name has).
  static constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;
  std::vector<std::uint32_t> row_of_;
  // Row r at values_[r * perms_].
  std::unique_ptr<std::uint64_t[]> values_;
};

}  // namespace lowlevel
