// The signature stage: signs a call's unique names and files their band keys
// in the LSH buckets. Its signing (sign_names) is also the band-key kernel
// of the distributed plan (pipeline/stage_kernels.hpp), so both sign alike.
//
// Cost: signing is linear in the names' bytes for each of the bands * rows
// permutations (a permuted n-gram table replaces the per-window hashing once
// the names hold enough windows to pay for it); filing costs 12 bytes per
// name and band, and sorting the filed keys into buckets runs once, in
// parallel parts. Signatures are dropped batch by batch as their keys are
// filed, so they never all exist at once.
//
// Ownership: signature_stage reads the unique names only while it runs; the
// index it fills belongs to the caller.
//
// Thread-safety: signature_stage runs on a pool of its own (or the default
// pool) and returns when the index has finished filing; from then on the
// index is only read, by any number of threads (lsh_index.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/name_arena.hpp"
#include "lsh/lsh_index.hpp"

namespace lowlevel {

// Receives the band keys of names [first, first + count): key j of name
// first + k at keys[k * index.bands() + j]. The keys are valid only during
// the call.
using BandKeySink =
    std::function<void(std::size_t first, std::size_t count, const std::uint64_t* keys)>;

// Signs every name of `names` with n-grams of `ngram_size` bytes on the
// current pool and hands their band keys under `index` to `take`, batch by
// batch in ascending id order. One worker runs `take` on a batch while the
// others sign the next, so `take` needs no lock but must not use the pool.
void sign_names(const NameArena& names, std::size_t ngram_size, const LshIndex& index,
                const BandKeySink& take);

// Signs every unique name with n-grams of `ngram_size` bytes and files its
// band keys into `index`, then finishes filing. Runs on a pool of n_threads
// workers, or on the default pool when none is given.
void signature_stage(const NameArena& unique, std::optional<std::uint64_t> n_threads,
                     std::size_t ngram_size, LshIndex& index);

}  // namespace lowlevel
