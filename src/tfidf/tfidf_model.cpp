#include "tfidf/tfidf_model.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/errors.hpp"
#include "minhash/ngrams.hpp"

namespace lowlevel {

namespace {

constexpr std::size_t kMaxPackedBytes = 8;

// The bytes of an n-gram of at most 8 bytes as one integer, first byte most
// significant, so that integer order is byte order among n-grams of one
// length.
std::uint64_t pack_ngram(std::string_view term) noexcept {
  std::uint64_t value = 0;
  for (const char c : term) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

// Calls fn(pack_ngram(window)) for every window of n <= 8 bytes. Rolling the
// value along costs one shift per byte instead of n.
template <class Fn>
void for_each_packed_ngram(std::string_view text, std::size_t n, Fn&& fn) {
  if (n == 0 || text.size() < n) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::uint64_t mask =
      n == kMaxPackedBytes ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
  std::uint64_t value = pack_ngram(text.substr(0, n));
  fn(value);
  for (std::size_t i = n; i < text.size(); ++i) {
    value = (value << 8 | bytes[i]) & mask;
    fn(value);
  }
}

float idf_of(float documents, std::uint32_t df) {
  // Three float32 roundings in this order: df to float, the quotient, logf.
  const float quotient = documents / static_cast<float>(df);
  return std::log(quotient);
}

}  // namespace

namespace {

// The distinct n-grams of the documents with the number of documents that
// hold each (once per document however often it occurs there), ascending
// by bytes; the terms view the documents' bytes.
std::vector<std::pair<std::string_view, std::uint32_t>> sorted_document_counts(
    std::span<const std::string_view> documents, std::size_t n) {
  std::unordered_map<std::string_view, std::uint32_t> df;
  std::vector<std::string_view> terms;
  for (const std::string_view document : documents) {
    const ByteNgrams windows = byte_ngrams(document, n);
    terms.assign(windows.begin(), windows.end());
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    for (const std::string_view t : terms) ++df[t];
  }
  std::vector<std::pair<std::string_view, std::uint32_t>> vocabulary(df.begin(), df.end());
  // string_view compares bytes as unsigned char, which is the vocabulary order.
  std::sort(vocabulary.begin(), vocabulary.end());
  return vocabulary;
}

}  // namespace

float sparse_dot_views(std::span<const SparseEntry> x, std::span<const SparseEntry> y) noexcept {
  float s = 0.0f;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < x.size() && j < y.size()) {
    if (x[i].id == y[j].id) {
      s = s + x[i].weight * y[j].weight;
      ++i;
      ++j;
    } else if (x[i].id < y[j].id) {
      ++i;
    } else {
      ++j;
    }
  }
  return s;
}

VectorTable::VectorTable(std::vector<SparseVector>&& vectors, const ParallelRunner& run)
    : offsets_(vectors.size() + 1, 0) {
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    offsets_[i + 1] = offsets_[i] + vectors[i].size();
  }
  entries_.resize(offsets_.back());
  constexpr std::size_t kVectorsPerTask = 4096;
  const std::size_t tasks = (vectors.size() + kVectorsPerTask - 1) / kVectorsPerTask;
  run_parallel(run, tasks, [&](std::size_t task) {
    const std::size_t end = std::min(vectors.size(), (task + 1) * kVectorsPerTask);
    for (std::size_t i = task * kVectorsPerTask; i < end; ++i) {
      std::copy(vectors[i].begin(), vectors[i].end(),
                entries_.begin() + static_cast<std::ptrdiff_t>(offsets_[i]));
      SparseVector().swap(vectors[i]);
    }
  });
}

namespace detail {

PackedTermMap::PackedTermMap(std::size_t expected) {
  std::size_t capacity = 16;
  while (capacity < 2 * expected) capacity *= 2;
  keys_.assign(capacity, 0);
  values_.assign(capacity, 0);
  used_.assign(capacity, 0);
  mask_ = capacity - 1;
}

std::size_t PackedTermMap::slot_of(std::uint64_t term) const noexcept {
  // Packed n-grams differ mostly in their low bytes; the multiply spreads
  // them over the high bits, which the shift brings down.
  std::uint64_t h = term * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  std::size_t slot = static_cast<std::size_t>(h) & mask_;
  while (used_[slot] && keys_[slot] != term) slot = (slot + 1) & mask_;
  return slot;
}

std::uint32_t PackedTermMap::find(std::uint64_t term) const noexcept {
  const std::size_t slot = slot_of(term);
  return used_[slot] ? values_[slot] : kAbsent;
}

std::uint32_t& PackedTermMap::at_or_insert(std::uint64_t term) {
  std::size_t slot = slot_of(term);
  if (!used_[slot]) {
    // Keep the load at most one half so probe runs stay short.
    if (2 * (size_ + 1) > keys_.size()) {
      grow();
      slot = slot_of(term);
    }
    used_[slot] = 1;
    keys_[slot] = term;
    values_[slot] = 0;
    ++size_;
  }
  return values_[slot];
}

void PackedTermMap::grow() {
  PackedTermMap bigger(keys_.size());
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (used_[i]) bigger.at_or_insert(keys_[i]) = values_[i];
  }
  *this = std::move(bigger);
}

}  // namespace detail

// The one place a vocabulary becomes ids and idf values, whichever way its
// counts were found: fit and from_frequencies then agree bit for bit.
template <class Term>
void TfIdfModel::set_vocabulary(std::span<const std::pair<Term, std::uint32_t>> vocabulary,
                                std::uint32_t documents) {
  // The document count goes to float32 once, as the idf formula takes it.
  const float total = static_cast<float>(documents);
  idf_.resize(vocabulary.size());
  if (packed()) {
    packed_index_ = detail::PackedTermMap(vocabulary.size());
  } else {
    vocabulary_bytes_.resize(vocabulary.size() * n_);
    term_index_.reserve(vocabulary.size());
  }
  for (std::size_t k = 0; k < vocabulary.size(); ++k) {
    const auto& [term, count] = vocabulary[k];
    idf_[k] = idf_of(total, count);
    const auto id = static_cast<std::uint32_t>(k);
    if constexpr (std::is_same_v<Term, std::uint64_t>) {
      packed_index_.at_or_insert(term) = id;
    } else if (packed()) {
      packed_index_.at_or_insert(pack_ngram(term)) = id;
    } else {
      char* stored = vocabulary_bytes_.data() + k * n_;
      std::copy(term.begin(), term.end(), stored);
      term_index_.emplace(std::string_view(stored, n_), id);
    }
  }
}

TfIdfModel TfIdfModel::fit(std::span<const std::string_view> documents, std::size_t n,
                           const ParallelRunner& run) {
  require_invariant(n > 0, "n must be > 0");
  TfIdfModel model(n);
  if (model.packed()) {
    model.fit_packed(documents, run);
  } else {
    model.fit_general(documents);
  }
  return model;
}

void TfIdfModel::fit_packed(std::span<const std::string_view> documents,
                            const ParallelRunner& run) {
  // A few shares, each counting into its own map, then summed into the
  // first: the vocabulary is small next to the documents, so the sum is
  // cheap, and more shares (or several for a small call) would only add
  // maps to sum.
  constexpr std::size_t kShares = 8;
  constexpr std::size_t kMinDocumentsPerShare = 4096;
  const std::size_t shares =
      run ? std::clamp<std::size_t>(documents.size() / kMinDocumentsPerShare, 1, kShares) : 1;
  const std::size_t share_size = (documents.size() + shares - 1) / shares;
  // A share has at most as many distinct terms as bytes, so a small call
  // starts with a small map rather than one it would only sweep.
  std::size_t bytes = 0;
  for (const std::string_view d : documents) bytes += d.size();
  std::vector<detail::PackedTermMap> counts(
      shares, detail::PackedTermMap(std::min<std::size_t>(1024, bytes)));
  run_parallel(run, shares, [&](std::size_t share) {
    detail::PackedTermMap& df = counts[share];
    std::vector<std::uint64_t> terms;
    const std::size_t end = std::min(documents.size(), (share + 1) * share_size);
    for (std::size_t d = share * share_size; d < end; ++d) {
      terms.clear();
      for_each_packed_ngram(documents[d], n_, [&](std::uint64_t t) { terms.push_back(t); });
      // A term counts once per document however often it occurs there.
      std::sort(terms.begin(), terms.end());
      terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
      for (const std::uint64_t t : terms) ++df.at_or_insert(t);
    }
  });
  detail::PackedTermMap df = std::move(counts.front());
  for (std::size_t share = 1; share < shares; ++share) {
    counts[share].for_each(
        [&](std::uint64_t t, std::uint32_t count) { df.at_or_insert(t) += count; });
    counts[share] = detail::PackedTermMap();
  }

  std::vector<std::pair<std::uint64_t, std::uint32_t>> vocabulary;
  vocabulary.reserve(df.size());
  df.for_each([&](std::uint64_t t, std::uint32_t count) { vocabulary.emplace_back(t, count); });
  df = detail::PackedTermMap();
  // Integer order of packed n-grams of one length is their byte order.
  std::sort(vocabulary.begin(), vocabulary.end());
  set_vocabulary<std::uint64_t>(vocabulary, static_cast<std::uint32_t>(documents.size()));
}

void TfIdfModel::fit_general(std::span<const std::string_view> documents) {
  set_vocabulary<std::string_view>(sorted_document_counts(documents, n_),
                                   static_cast<std::uint32_t>(documents.size()));
}

std::vector<TermFrequency> TfIdfModel::document_frequencies(
    std::span<const std::string_view> documents, std::size_t n) {
  require_invariant(n > 0, "n must be > 0");
  const auto counts = sorted_document_counts(documents, n);
  std::vector<TermFrequency> vocabulary;
  vocabulary.reserve(counts.size());
  for (const auto& [term, count] : counts) vocabulary.push_back({std::string(term), count});
  return vocabulary;
}

TfIdfModel TfIdfModel::from_frequencies(std::span<const TermFrequency> vocabulary,
                                        std::uint32_t documents, std::size_t n) {
  require_invariant(n > 0, "n must be > 0");
  std::vector<std::pair<std::string_view, std::uint32_t>> counts;
  counts.reserve(vocabulary.size());
  for (std::size_t k = 0; k < vocabulary.size(); ++k) {
    const TermFrequency& entry = vocabulary[k];
    require_invariant(entry.term.size() == n, "vocabulary term of the wrong length");
    require_invariant(k == 0 || vocabulary[k - 1].term < entry.term,
                      "vocabulary terms not ascending");
    require_invariant(entry.documents >= 1 && entry.documents <= documents,
                      "document frequency out of range");
    counts.emplace_back(entry.term, entry.documents);
  }
  TfIdfModel model(n);
  model.set_vocabulary<std::string_view>(counts, documents);
  return model;
}

void TfIdfModel::collect_ids(std::string_view document, SparseVector& entries) const {
  entries.reserve(ngram_count(document.size(), n_));
  if (packed()) {
    for_each_packed_ngram(document, n_, [&](std::uint64_t t) {
      const std::uint32_t id = packed_index_.find(t);
      if (id != detail::PackedTermMap::kAbsent) entries.push_back({id, 0.0f});
    });
  } else {
    for (const std::string_view t : byte_ngrams(document, n_)) {
      const auto it = term_index_.find(t);
      if (it != term_index_.end()) entries.push_back({it->second, 0.0f});
    }
  }
}

namespace {

// Calls fn(id, count) for each run of equal ids in `entries` (sorted by id).
template <class Fn>
void for_each_id_run(const SparseVector& entries, Fn&& fn) {
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    while (j < entries.size() && entries[j].id == entries[i].id) ++j;
    fn(entries[i].id, static_cast<std::uint32_t>(j - i));
    i = j;
  }
}

void sort_by_id(SparseVector& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const SparseEntry& x, const SparseEntry& y) { return x.id < y.id; });
}

}  // namespace

float idf_value(std::uint32_t documents, std::uint32_t df) noexcept {
  return idf_of(static_cast<float>(documents), df);
}

void normalize_weights(std::span<SparseEntry> entries) noexcept {
  float sum_of_squares = 0.0f;
  for (const SparseEntry& e : entries) sum_of_squares = sum_of_squares + e.weight * e.weight;
  // All-zero weights (terms found in every document) stay unnormalized and
  // score +0.0 against everything.
  if (sum_of_squares > 0.0f) {
    const float norm = std::sqrt(sum_of_squares);
    for (SparseEntry& e : entries) e.weight = e.weight / norm;
  }
}

SparseVector TfIdfModel::vectorize(std::string_view document) const {
  SparseVector entries;
  collect_ids(document, entries);
  if (entries.empty()) return entries;
  // Sorting the ids groups the repeats for counting and leaves the entries in
  // the id order that the sum of squares and the dot products need.
  sort_by_id(entries);
  std::size_t kept = 0;
  for_each_id_run(entries, [&](std::uint32_t id, std::uint32_t count) {
    entries[kept++] = {id, term_weight(count, idf_[id])};
  });
  entries.resize(kept);
  normalize_weights(entries);
  return entries;
}

std::vector<TermCount> TfIdfModel::term_counts(std::string_view document) const {
  SparseVector entries;
  collect_ids(document, entries);
  sort_by_id(entries);
  std::vector<TermCount> counts;
  for_each_id_run(entries,
                  [&](std::uint32_t id, std::uint32_t count) { counts.push_back({id, count}); });
  return counts;
}

}  // namespace lowlevel
