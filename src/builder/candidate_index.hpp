// The candidate index of a call: its prepared names and the LSH buckets they
// are filed in, with the signature stage that signs the names and fills the
// buckets.
//
// Cost: signing is linear in the names' bytes for each of the bands * rows
// permutations (a permuted n-gram table replaces the per-window hashing once
// the names hold enough windows to pay for it); filing costs 12 bytes per
// name and band, and sorting the filed keys into buckets runs once, in
// parallel parts. Signatures are dropped batch by batch as their keys are
// filed, so they never all exist at once.
//
// Ownership: a CandidateIndex owns its LshIndex and prepared names.
// signature_stage reads the unique names only while it runs.
//
// Thread-safety: signature_stage runs on a pool of its own (or the default
// pool) and returns when the index has finished filing; from then on the
// index is only read, by any number of threads (lsh_index.hpp).
#pragma once

#include "builder/prepare.hpp"
#include "common/name_arena.hpp"
#include "lsh/lsh_index.hpp"

namespace lowlevel {

struct PipelineConfig;

// A call's candidate index: the LSH buckets and the prepared names.
struct CandidateIndex {
  LshIndex lsh;
  PreparedNames names;
};

// Signs every unique name and files its band keys into `index`, then
// finishes filing. Uses config.n_threads and config.ngram_size.
void signature_stage(const NameArena& unique, const PipelineConfig& config, LshIndex& index);

}  // namespace lowlevel
