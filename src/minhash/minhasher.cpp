#include "minhash/minhasher.hpp"

#include <algorithm>
#include <string>

#include "common/errors.hpp"
#include "common/no_coverage.hpp"
#include "minhash/chacha8.hpp"
#include "minhash/ngrams.hpp"

namespace lowlevel {

namespace {

// Windows are hashed in batches of this many before the permutations run,
// so the hot loop keeps a[i], b[i] and the running minimum in registers while
// it sweeps a batch, and no name length needs a heap buffer.
constexpr std::size_t kHashBatch = 64;

constexpr std::size_t kStackNameBytes = 512;

}  // namespace

MinHasher::MinHasher(std::uint64_t seed, std::size_t num_perm) {
  require_invariant(num_perm > 0, "num_perm must be > 0");
  a_.resize(num_perm);
  b_.resize(num_perm);
  ParamStream stream(seed);
  // Plain remainders, no rejection: the slight bias is part of the family's
  // definition, and skipping draws would shift every later parameter.
  for (std::size_t i = 0; i < num_perm; ++i) {
    a_[i] = stream.next_u64() % (kMersenne61 - 1) + 1;
    b_[i] = stream.next_u64() % kMersenne61;
  }
  keys_.k0 = stream.next_u64() ^ kKeyMasks[0];
  keys_.k1 = stream.next_u64() ^ kKeyMasks[1];
  keys_.k2 = stream.next_u64() ^ kKeyMasks[2];
  keys_.k3 = stream.next_u64() ^ kKeyMasks[3];
}

// The fold's comparisons go the same way whatever the name, so a fuzzer
// learns nothing from them; traced, they were among the hottest hooks of a
// small execution.
template <ByteLengthCase kCase>
LOWLEVEL_NO_COVERAGE void MinHasher::fold_windows(std::string_view text, std::size_t n,
                                                  std::uint64_t* out) const noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t windows = ngram_count(text.size(), n);
  const std::size_t perms = a_.size();
  const std::uint64_t* a = a_.data();
  const std::uint64_t* b = b_.data();
  std::uint64_t hashes[kHashBatch];
  for (std::size_t start = 0; start < windows; start += kHashBatch) {
    const std::size_t count = std::min(kHashBatch, windows - start);
    for (std::size_t k = 0; k < count; ++k) {
      hashes[k] = hash_bytes_as<kCase>(keys_, bytes + start + k, n);
    }
    // Only the minimum counts, so windows may be visited in any order; the
    // permutation-outer order touches out[i] once per batch.
    for (std::size_t i = 0; i < perms; ++i) {
      const std::uint64_t ai = a[i];
      const std::uint64_t bi = b[i];
      std::uint64_t m = out[i];
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t v = detail::permute(ai, hashes[k], bi);
        m = v < m ? v : m;
      }
      out[i] = m;
    }
  }
}

void MinHasher::signature(std::string_view name, std::size_t ngram_size, std::uint64_t* out) const {
  require_invariant(ngram_size > 0, "n must be > 0");
  std::fill_n(out, a_.size(), kNoNgram);
  // Signing millions of names must not cost an allocation each, so ordinary
  // names are stripped into a stack buffer; only very long ones use the heap.
  char small[kStackNameBytes];
  std::string large;
  std::string_view text = name;
  if (name.find(kSpaceByte) != std::string_view::npos) {
    const std::size_t length = stripped_length(name);
    char* buffer = small;
    if (length > kStackNameBytes) {
      large.resize(length);
      buffer = large.data();
    }
    copy_without_spaces(name, buffer);
    text = std::string_view(buffer, length);
  }
  if (text.size() < ngram_size) return;
  switch (byte_length_case(ngram_size)) {
    case ByteLengthCase::kEmpty: break;
    case ByteLengthCase::kOne: fold_windows<ByteLengthCase::kOne>(text, ngram_size, out); break;
    case ByteLengthCase::kTwoOrThree:
      fold_windows<ByteLengthCase::kTwoOrThree>(text, ngram_size, out);
      break;
    case ByteLengthCase::kFourToEight:
      fold_windows<ByteLengthCase::kFourToEight>(text, ngram_size, out);
      break;
    case ByteLengthCase::kNineToSixteen:
      fold_windows<ByteLengthCase::kNineToSixteen>(text, ngram_size, out);
      break;
    case ByteLengthCase::kLong: fold_windows<ByteLengthCase::kLong>(text, ngram_size, out); break;
  }
}

std::vector<std::uint64_t> MinHasher::signature(std::string_view name,
                                                std::size_t ngram_size) const {
  std::vector<std::uint64_t> out(a_.size());
  signature(name, ngram_size, out.data());
  return out;
}

}  // namespace lowlevel
