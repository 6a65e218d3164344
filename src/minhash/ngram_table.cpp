#include "minhash/ngram_table.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "common/errors.hpp"
#include "common/no_coverage.hpp"
#include "minhash/ngrams.hpp"

namespace lowlevel {

namespace {

constexpr std::size_t kAlphabet = 36;
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_digits() {
  std::array<std::uint8_t, 256> digits{};
  digits.fill(kNotInAlphabet);
  for (int c = '0'; c <= '9'; ++c)
    digits[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'z'; ++c) {
    digits[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(10 + c - 'a');
  }
  return digits;
}

constexpr std::array<std::uint8_t, 256> kDigits = make_digits();
constexpr char kSymbols[kAlphabet + 1] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The element-wise minimum is the whole inner loop of table signing. AVX-512
// has an unsigned 64-bit minimum and runs eight lanes in one instruction;
// AVX2 needs a compare and a blend for four; elsewhere the plain loop runs
// (the loader picks the clone for the processor).
// Its comparisons carry no coverage hooks in fuzzing builds: they go the
// same way whatever the names.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#else
LOWLEVEL_NO_COVERAGE
#endif
void min_into(std::uint64_t* __restrict out, const std::uint64_t* __restrict row, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = row[i] < out[i] ? row[i] : out[i];
}

}  // namespace

PermutedNgramTable::PermutedNgramTable(const MinHasher& hasher, std::size_t ngram_size)
    : hasher_(&hasher), ngram_size_(ngram_size), perms_(hasher.num_perm()) {}

template <class Fn>
bool PermutedNgramTable::for_each_row(std::string_view name, Fn&& fn) const {
  std::size_t index = 0;
  std::size_t filled = 0;
  std::size_t modulus = 1;
  for (std::size_t k = 1; k < ngram_size_; ++k) modulus *= kAlphabet;
  for (const char c : name) {
    if (c == kSpaceByte) continue;
    const std::uint8_t digit = kDigits[static_cast<unsigned char>(c)];
    if (digit == kNotInAlphabet) return false;
    // Rolling base-36 value of the last n symbols.
    index = (index % modulus) * kAlphabet + digit;
    if (++filled >= ngram_size_) fn(index);
  }
  return true;
}

std::size_t PermutedNgramTable::possible_ngrams(std::size_t ngram_size) noexcept {
  if (ngram_size == 0 || ngram_size > kMaxNgramSize) return 0;
  std::size_t grams = 1;
  for (std::size_t k = 0; k < ngram_size; ++k) grams *= kAlphabet;
  return grams;
}

std::optional<PermutedNgramTable> PermutedNgramTable::build(const MinHasher& hasher,
                                                            std::size_t ngram_size,
                                                            const NameArena& names,
                                                            const ParallelRunner& run) {
  const std::size_t grams = possible_ngrams(ngram_size);
  if (grams == 0) return std::nullopt;
  const std::size_t perms = hasher.num_perm();
  if (perms == 0 || grams > kMaxBytes / sizeof(std::uint64_t) / perms) return std::nullopt;

  PermutedNgramTable table(hasher, ngram_size);
  // Which n-grams any name has; several tasks may mark one, hence the
  // atomic flags (relaxed: the job's end orders them before the next step).
  std::vector<std::atomic<std::uint8_t>> used(grams);
  constexpr std::size_t kNamesPerTask = 4096;
  run_parallel(run, (names.size() + kNamesPerTask - 1) / kNamesPerTask, [&](std::size_t task) {
    const std::size_t end = std::min(names.size(), (task + 1) * kNamesPerTask);
    for (std::size_t i = task * kNamesPerTask; i < end; ++i) {
      table.for_each_row(names[i], [&](std::size_t g) {
        if (used[g].load(std::memory_order_relaxed) == 0) {
          used[g].store(1, std::memory_order_relaxed);
        }
      });
    }
  });
  // How often a sample of about kSampledNames names uses each n-gram: the
  // order of the rows, which only decides where rows lie, not what they
  // hold.
  constexpr std::size_t kSampledNames = std::size_t{1} << 16;
  std::vector<std::uint32_t> uses(grams, 0);
  const std::size_t stride = std::max<std::size_t>(1, names.size() / kSampledNames);
  for (std::size_t i = 0; i < names.size(); i += stride) {
    table.for_each_row(names[i], [&](std::size_t g) { ++uses[g]; });
  }
  std::vector<std::uint32_t> order;
  for (std::size_t g = 0; g < grams; ++g) {
    if (used[g].load(std::memory_order_relaxed) != 0) {
      order.push_back(static_cast<std::uint32_t>(g));
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return uses[x] > uses[y]; });
  table.row_of_.assign(grams, kNoRow);
  for (std::size_t r = 0; r < order.size(); ++r) {
    table.row_of_[order[r]] = static_cast<std::uint32_t>(r);
  }
  table.values_.reset(new std::uint64_t[order.size() * perms]);

  // The row of n-gram g is exactly the signature of the n-gram alone: its one
  // window gives each permutation's value, and the minimum of one value is
  // that value.
  constexpr std::size_t kRowsPerTask = 256;
  const std::size_t tasks = (order.size() + kRowsPerTask - 1) / kRowsPerTask;
  run_parallel(run, tasks, [&](std::size_t task) {
    char gram[kMaxNgramSize];
    const std::size_t end = std::min(order.size(), (task + 1) * kRowsPerTask);
    for (std::size_t r = task * kRowsPerTask; r < end; ++r) {
      std::size_t rest = order[r];
      for (std::size_t k = ngram_size; k-- > 0;) {
        gram[k] = kSymbols[rest % kAlphabet];
        rest /= kAlphabet;
      }
      hasher.signature(std::string_view(gram, ngram_size), ngram_size,
                       table.values_.get() + r * perms);
    }
  });
  return table;
}

void PermutedNgramTable::signature(std::string_view name, std::uint64_t* out) const {
  // Any byte outside the alphabet sends the whole name to the direct path.
  std::fill_n(out, perms_, kNoNgram);
  const bool tabulated = for_each_row(name, [&](std::size_t g) {
    const std::uint32_t row = row_of_[g];
    // Only names of the arena the table was built for are signed here;
    // a window the table has no row for would have to be one of another.
    require_invariant(row != kNoRow, "n-gram missing from the table");
    min_into(out, values_.get() + std::size_t{row} * perms_, perms_);
  });
  if (!tabulated) hasher_->signature(name, ngram_size_, out);
}

}  // namespace lowlevel
