// TfIdfModel: the per-call TF-IDF model over byte n-grams that turns each
// space-stripped unique name into a sparse, L2-normalized float32 vector, and
// sparse_dot_views, the cosine of two such vectors.
//
// The vocabulary is every distinct n-gram of the fitted documents in byte
// order; a term's id is its position there, so ids (and with them vector
// entry order and every float32 summation order) do not depend on any hash
// map. idf = logf(N / df) with no smoothing, term weight = raw count * idf,
// then division by the float32 root of the sum of squares taken in id order.
// Every step is a float32 operation in a fixed order, so vectors and scores
// are identical on every run and at every thread count.
//
// n-grams of up to 8 bytes are handled as integers (the bytes packed
// big-endian, which orders like the bytes themselves); longer n-grams as
// views. Both give the same model.
//
// Cost: fit is linear in the number of windows plus a sort of each
// document's windows and of the V distinct terms; the model keeps V terms
// and V floats. vectorize costs one lookup per window plus a sort of the
// document's term ids, and allocates only the returned vector.
//
// Ownership: the model copies the terms it keeps; the documents passed to fit
// need to live only during fit.
//
// Thread-safety: read-only after fit; vectorize may run on many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/prefetch.hpp"
#include "parallel/parallel_runner.hpp"

namespace lowlevel {

struct SparseEntry {
  std::uint32_t id = 0;
  float weight = 0.0f;
};

// Entries ascending by id, no id repeated, weights >= 0.
using SparseVector = std::vector<SparseEntry>;

// Sum of the products of the weights of ids present in both vectors, in
// ascending id order, in float32 starting from +0.0. Takes views, so that
// vectors stored in a VectorTable and SparseVectors go through one merge.
float sparse_dot_views(std::span<const SparseEntry> x, std::span<const SparseEntry> y) noexcept;

// Many sparse vectors in one buffer, vector i at entries_[offsets_[i] ..
// offsets_[i + 1]). Scoring reads the vectors of millions of candidate pairs
// in no predictable order; one contiguous table instead of a heap block per
// vector keeps those reads dense. Immutable once built; safe to share.
class VectorTable {
 public:
  // Copies (and frees) the vectors; with `run`, the copies run on it.
  explicit VectorTable(std::vector<SparseVector>&& vectors, const ParallelRunner& run = {});

  std::size_t size() const noexcept { return offsets_.size() - 1; }
  std::span<const SparseEntry> operator[](std::size_t i) const noexcept {
    return std::span<const SparseEntry>(entries_.data() + offsets_[i],
                                        static_cast<std::size_t>(offsets_[i + 1] - offsets_[i]));
  }

  // Hints that vector i will be read soon: first its offsets, then (once
  // those are likely cached) its entries. Scoring walks candidate rows whose
  // vectors lie anywhere in the table, so without the hints every pair waits
  // for memory.
  void prefetch_offsets(std::size_t i) const noexcept { prefetch(offsets_.data() + i); }
  void prefetch_entries(std::size_t i) const noexcept { prefetch(entries_.data() + offsets_[i]); }

 private:
  std::vector<std::uint64_t> offsets_;
  std::vector<SparseEntry> entries_;
};

namespace detail {

// Open-addressing map from a packed n-gram to a 32-bit value. Only used for
// lookups and counting; nothing iterates it in an order that matters.
class PackedTermMap {
 public:
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};

  explicit PackedTermMap(std::size_t expected = 0);

  std::uint32_t find(std::uint64_t term) const noexcept;
  // The value slot of `term`, inserted with value 0 if new.
  std::uint32_t& at_or_insert(std::uint64_t term);
  std::size_t size() const noexcept { return size_; }

  template <class Fn>
  void for_each(Fn&& fn) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (used_[i]) fn(keys_[i], values_[i]);
    }
  }

 private:
  std::size_t slot_of(std::uint64_t term) const noexcept;
  void grow();

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

// One vocabulary term and the number of documents that hold it.
struct TermFrequency {
  std::string term;
  std::uint32_t documents = 0;
};

// A vocabulary id and how often a document holds that term.
struct TermCount {
  std::uint32_t id = 0;
  std::uint32_t count = 0;
};

// --- Weights from kept counts --------------------------------------------
// For a caller that keeps documents as term counts and document frequencies
// instead of texts (the match index, whose model changes with each query),
// the three float32 steps of vectorize, so that such a caller reproduces its
// vectors bit for bit without refitting.

// ln(documents / df) as fit computes it: both converted to float32, the
// quotient rounded to float32, then the float32 logarithm.
float idf_value(std::uint32_t documents, std::uint32_t df) noexcept;

// A term's weight before normalization: its raw count times its idf.
inline float term_weight(std::uint32_t count, float idf) noexcept {
  return static_cast<float>(count) * idf;
}

// Divides weights (ascending by id) by the float32 root of their sum of
// squares taken in that order; all-zero weights are left as they are.
void normalize_weights(std::span<SparseEntry> entries) noexcept;

class TfIdfModel {
 public:
  // Fits the model on `documents` (already space-stripped) with n-grams of n
  // bytes. InternalError "n must be > 0" for n = 0. With `run`, document
  // frequencies of n-grams of up to 8 bytes are counted in parallel shares
  // and summed; integer counts make the model the same either way.
  static TfIdfModel fit(std::span<const std::string_view> documents, std::size_t n,
                        const ParallelRunner& run = {});

  // The document frequencies that fit counts, ascending by term bytes: each
  // distinct n-gram of a document counts once for it. Counts of disjoint
  // document sets add up to the counts of their union, so a distributed
  // caller counts its parts apart and sums them. InternalError "n must be >
  // 0" for n = 0.
  static std::vector<TermFrequency> document_frequencies(
      std::span<const std::string_view> documents, std::size_t n);
  // The model that fit would make from documents with these (summed)
  // frequencies: `vocabulary` ascending by bytes, distinct, every term n
  // bytes, every count in 1 .. documents. The ids, idf values and vectors
  // are then those of fit, bit for bit, without the documents at hand.
  // InternalError for n = 0 or a vocabulary that breaks those rules.
  static TfIdfModel from_frequencies(std::span<const TermFrequency> vocabulary,
                                     std::uint32_t documents, std::size_t n);
  // Movable, not copyable: the term index holds views into the model's own
  // term storage.
  TfIdfModel(TfIdfModel&&) = default;
  TfIdfModel& operator=(TfIdfModel&&) = default;
  TfIdfModel(const TfIdfModel&) = delete;
  TfIdfModel& operator=(const TfIdfModel&) = delete;

  SparseVector vectorize(std::string_view document) const;
  // The ids of the document's n-grams found in the vocabulary, each with its
  // number of occurrences, ascending by id: what vectorize weighs.
  std::vector<TermCount> term_counts(std::string_view document) const;

  std::size_t ngram_size() const noexcept { return n_; }
  std::size_t vocabulary_size() const noexcept { return idf_.size(); }
  const std::vector<float>& idf() const noexcept { return idf_; }

 private:
  explicit TfIdfModel(std::size_t n) : n_(n) {}

  bool packed() const noexcept { return n_ <= 8; }
  void fit_packed(std::span<const std::string_view> documents, const ParallelRunner& run);
  void fit_general(std::span<const std::string_view> documents);
  // Term k of `vocabulary` (distinct, ascending by bytes; packed n-grams or
  // their bytes) with its document count gets id k and its idf.
  template <class Term>
  void set_vocabulary(std::span<const std::pair<Term, std::uint32_t>> vocabulary,
                      std::uint32_t documents);
  void collect_ids(std::string_view document, SparseVector& entries) const;

  std::size_t n_;
  std::vector<float> idf_;
  detail::PackedTermMap packed_index_;
  // The terms of the general path, back to back; term_index_ views into it.
  // A vector, not a string, so that moving the model never moves the bytes
  // (a short string would be moved out of its inline buffer).
  std::vector<char> vocabulary_bytes_;
  std::unordered_map<std::string_view, std::uint32_t> term_index_;
};

}  // namespace lowlevel
