#include "lsh/signature_stage.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "minhash/ngram_table.hpp"
#include "parallel/worker_pool.hpp"

namespace lowlevel {

namespace {

// Names are signed in batches so that the band keys waiting to be handed over
// never need more than a few megabytes, whatever the input size; batches go
// in ascending id order, so batching changes nothing in what the taker gets.
// The budget is in bytes, not names: with the largest signatures (65,536
// bands) a batch of 32,768 names would have needed 16 GiB of keys.
constexpr std::size_t kSignatureBatchBytes = std::size_t{8} << 20;

}  // namespace

// Signs on the current pool; each signature is dropped as soon as its keys
// are known, and the keys of a batch as soon as `take` has had them.
void sign_names(const NameArena& names, std::size_t ngram_size, const LshIndex& index,
                const BandKeySink& take) {
  const std::size_t n = names.size();
  if (n == 0) return;
  const std::size_t bands = index.bands();
  const std::size_t num_perm = index.num_perm();
  // The table's fixed cost grows with the n-grams the alphabet can form, not
  // with the names: an index entry for each of them and a pass over the
  // names to find the ones used (each found n-gram then costs one row). It
  // pays off only when the names hold at least that many windows, so a
  // call on a handful of names signs them directly.
  const std::size_t possible_ngrams = PermutedNgramTable::possible_ngrams(ngram_size);
  const std::optional<PermutedNgramTable> table =
      possible_ngrams > 0 && names.total_bytes() >= possible_ngrams
          ? PermutedNgramTable::build(index.minhasher(), ngram_size, names, pool_runner())
          : std::nullopt;
  const std::size_t batch =
      std::max<std::size_t>(1, kSignatureBatchBytes / (bands * sizeof(std::uint64_t)));
  // Handing keys over is one thread's work (ids in order). It runs as one
  // more task of the next batch's job: while the other workers sign batch
  // k + 1, one of them hands over batch k from the other key buffer.
  std::array<std::vector<std::uint64_t>, 2> keys;
  for (auto& buffer : keys) buffer.resize(std::min(n, batch) * bands);
  std::size_t taken = 0;  // names handed over so far; the rest of the last batch waits
  const auto take_batch = [&](std::size_t first, std::size_t count) {
    take(first, count, keys[(first / batch) % 2].data());
  };
  WorkerPool& workers = current_pool();
  for (std::size_t first = 0; first < n; first += batch) {
    const std::size_t count = std::min(batch, n - first);
    std::vector<std::uint64_t>& buffer = keys[(first / batch) % 2];
    const std::size_t slices = slice_count(count, workers);
    const std::size_t previous = first - taken;
    workers.run(slices + 1, slices + 1, [&](std::size_t task, std::size_t, std::size_t) {
      if (task == 0) {
        if (previous > 0) take_batch(taken, previous);
        return;
      }
      std::vector<std::uint64_t> signature(num_perm);
      const std::size_t begin = count * (task - 1) / slices;
      const std::size_t end = count * task / slices;
      for (std::size_t k = begin; k < end; ++k) {
        if (table) {
          table->signature(names[first + k], signature.data());
        } else {
          index.minhasher().signature(names[first + k], ngram_size, signature.data());
        }
        index.band_keys(signature.data(), num_perm, buffer.data() + k * bands);
      }
    });
    taken = first;
  }
  take_batch(taken, n - taken);
}

// Files the keys of every unique name as sign_names hands them over, then
// sorts the filed keys into buckets: the one heavy step after signing, whose
// parts are independent, so it runs on the same workers.
void signature_stage(const NameArena& unique, std::optional<std::uint64_t> n_threads,
                     std::size_t ngram_size, LshIndex& index) {
  if (unique.empty()) {
    index.finish_filing();
    return;
  }
  StagePool pool(n_threads, Stage::kSignatures);
  const std::size_t bands = index.bands();
  index.reserve(unique.size());
  sign_names(unique, ngram_size, index,
             [&](std::size_t first, std::size_t count, const std::uint64_t* keys) {
               for (std::size_t k = 0; k < count; ++k) {
                 index.file(static_cast<std::uint32_t>(first + k), keys + k * bands);
               }
             });
  index.finish_filing(pool_runner());
}

}  // namespace lowlevel
