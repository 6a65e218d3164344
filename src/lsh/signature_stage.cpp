#include "lsh/signature_stage.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "minhash/ngram_table.hpp"
#include "parallel/worker_pool.hpp"

namespace lowlevel {

namespace {

// Names are signed in batches so that the band keys waiting to be filed never
// need more than a few megabytes, whatever the input size; filing stays in
// ascending id order, so batching changes nothing in the index.
// The budget is in bytes, not names: with the largest signatures (65,536
// bands) a batch of 32,768 names would have needed 16 GiB of keys.
constexpr std::size_t kSignatureBatchBytes = std::size_t{8} << 20;

constexpr const char* kSignatureStage = "signatures";

}  // namespace

// Signs every unique name on the signature pool and files its band keys;
// each signature is dropped as soon as its keys are known. Sorting the filed
// keys into buckets is the one heavy step after signing; its parts are
// independent, so it runs on the same workers.
void signature_stage(const NameArena& unique, std::optional<std::uint64_t> n_threads,
                     std::size_t ngram_size, LshIndex& index) {
  const std::size_t n = unique.size();
  if (n == 0) {
    index.finish_filing();
    return;
  }
  StagePool pool(n_threads, kSignatureStage);
  const std::size_t bands = index.bands();
  const std::size_t num_perm = index.num_perm();
  index.reserve(n);
  const ParallelRunner run_on_pool = pool_runner();
  // The table costs one permutation row per possible n-gram (36^n of them)
  // whatever the input; it only pays off when the names hold at least that
  // many windows, so a call on a handful of names signs them directly.
  std::size_t possible_ngrams = 1;
  for (std::size_t k = 0; k < std::min<std::size_t>(ngram_size, 4); ++k) possible_ngrams *= 36;
  const std::optional<PermutedNgramTable> table =
      unique.total_bytes() >= possible_ngrams
          ? PermutedNgramTable::build(index.minhasher(), ngram_size, unique, run_on_pool)
          : std::nullopt;
  const std::size_t batch =
      std::max<std::size_t>(1, kSignatureBatchBytes / (bands * sizeof(std::uint64_t)));
  // Filing is one thread's work (ids in order, into shared parts). It runs as
  // one more task of the next batch's job: while the other workers sign
  // batch k + 1, one of them files batch k from the other key buffer.
  std::array<std::vector<std::uint64_t>, 2> keys;
  for (auto& buffer : keys) buffer.resize(std::min(n, batch) * bands);
  std::size_t filed = 0;  // names filed so far; the rest of the last batch waits
  const auto file_batch = [&](std::size_t first, std::size_t count) {
    const std::vector<std::uint64_t>& buffer = keys[(first / batch) % 2];
    for (std::size_t k = 0; k < count; ++k) {
      index.file(static_cast<std::uint32_t>(first + k), buffer.data() + k * bands);
    }
  };
  WorkerPool& workers = current_pool();
  for (std::size_t first = 0; first < n; first += batch) {
    const std::size_t count = std::min(batch, n - first);
    std::vector<std::uint64_t>& buffer = keys[(first / batch) % 2];
    const std::size_t slices = slice_count(count, workers);
    const std::size_t previous = first - filed;
    workers.run(slices + 1, slices + 1, [&](std::size_t task, std::size_t, std::size_t) {
      if (task == 0) {
        if (previous > 0) file_batch(filed, previous);
        return;
      }
      std::vector<std::uint64_t> signature(num_perm);
      const std::size_t begin = count * (task - 1) / slices;
      const std::size_t end = count * task / slices;
      for (std::size_t k = begin; k < end; ++k) {
        if (table) {
          table->signature(unique[first + k], signature.data());
        } else {
          index.minhasher().signature(unique[first + k], ngram_size, signature.data());
        }
        index.band_keys(signature.data(), num_perm, buffer.data() + k * bands);
      }
    });
    filed = first;
  }
  file_batch(filed, n - filed);
  index.finish_filing(run_on_pool);
}

}  // namespace lowlevel
