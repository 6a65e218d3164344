// The fixed vocabulary of name normalization: legal-form phrases and words,
// trade phrases and word variants.
//
// Six process-wide tables, each built on its first use under C++'s thread-safe
// one-time initialisation of function-local statics (concurrent first users
// wait for the single builder) and read without locking afterwards; they are
// never changed or released. Every word is lower-case ASCII in the form the
// character folding of normalization produces, and every lookup is exact,
// whole-word and byte-for-byte. All views point into string literals, so they
// stay valid for the life of the process.
//
//   legal_form_phrases()        LEGAL_FORM_PHRASES, 42 rules, longest first
//   trade_phrases()             TRADE_PHRASES, 2 rules
//   legal_suffix_phrases()      LEGAL_SUFFIX_PHRASES, one entry: "co" "ltd"
//   legal_form_tokens()         LEGAL_FORM_TOKENS, 88 words
//   leading_legal_form_tokens() LEADING_LEGAL_FORM_TOKENS, 65 words
//   word_variants()             WORD_VARIANTS, 40 words -> canonical short form
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lowlevel {

// An open-addressing hash table keyed by whole words, with a 32-bit payload.
//
// Why not std::unordered_set: normalization looks up every token several times,
// and the standard containers' node chasing and general-purpose string hash
// cost more than the rest of the pipeline. Here a lookup is one short hash of
// the word, a probe into a flat array that stays under one-quarter full, and
// one length check plus memcmp. Keys are views the caller keeps alive (the
// vocabulary's string literals). Insert-only; read-only once built.
class WordTable {
 public:
  explicit WordTable(std::size_t expected_words);

  // Adds `word` with `value`; returns false (and changes nothing) if present.
  bool insert(std::string_view word, std::uint32_t value);

  // The payload of `word`, or null when it is absent.
  const std::uint32_t* find(std::string_view word) const noexcept {
    if (word.empty() || word.size() > max_word_size_) return nullptr;
    std::size_t slot = hash(word) & mask_;
    for (;;) {
      const Slot& s = slots_[slot];
      if (s.size == 0) return nullptr;
      if (s.size == word.size() &&
          std::char_traits<char>::compare(s.data, word.data(), word.size()) == 0)
        return &s.value;
      slot = (slot + 1) & mask_;
    }
  }
  bool contains(std::string_view word) const noexcept { return find(word) != nullptr; }
  std::size_t size() const noexcept { return size_; }

 private:
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size = 0;  // 0 marks an empty slot; keys are never empty
    std::uint32_t value = 0;
  };

  // Hashes the length and the first two and last two bytes: constant time,
  // and enough to spread a vocabulary of a few dozen words, while every
  // lookup still confirms a hit by comparing the whole word.
  static std::size_t hash(std::string_view word) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(word.data());
    const std::size_t n = word.size();  // never 0 here
    const std::uint64_t key =
        n | (std::uint64_t{s[0]} << 8) | (std::uint64_t{s[n > 1 ? 1 : 0]} << 16) |
        (std::uint64_t{s[n - 1]} << 24) | (std::uint64_t{s[n > 1 ? n - 2 : 0]} << 32);
    const std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::size_t max_word_size_ = 0;
};

// A set of words.
class WordSet {
 public:
  explicit WordSet(std::size_t expected_words) : table_(expected_words) {}
  bool insert(std::string_view word) { return table_.insert(word, 0); }
  bool contains(std::string_view word) const noexcept { return table_.contains(word); }
  std::size_t size() const noexcept { return table_.size(); }

 private:
  WordTable table_;
};

// A map from a word to a word (the value may be empty).
class WordMap {
 public:
  explicit WordMap(std::size_t expected_words) : keys_(expected_words) {}
  bool insert(std::string_view word, std::string_view value);
  // The value of `word`, or null when `word` is not a key.
  const std::string_view* find(std::string_view word) const noexcept {
    const std::uint32_t* index = keys_.find(word);
    return index != nullptr ? &values_[*index] : nullptr;
  }
  std::size_t size() const noexcept { return keys_.size(); }

 private:
  WordTable keys_;
  std::vector<std::string_view> values_;
};

// One multi-word phrase and the single word that replaces it.
struct PhraseRule {
  std::vector<std::string_view> tokens;  // one or more words
  std::string_view replacement;          // one non-empty word
};

// An ordered list of PhraseRule, held sorted stably by descending token count
// (more tokens first, ties in stored order), plus an index from a first word
// to the rules that start with it, in the same order. Matching at a position
// only needs the rules whose first word equals the token there, and trying
// those in held order picks exactly the rule the full ordered scan would.
class PhraseTable {
 public:
  struct Row {
    std::initializer_list<std::string_view> tokens;
    std::string_view replacement;
  };
  explicit PhraseTable(std::initializer_list<Row> rows);

  std::span<const PhraseRule> rules() const noexcept { return rules_; }

  // Indices into rules() of the rules whose first word is `word`, in held
  // order; empty when none starts with it.
  std::span<const std::uint16_t> rules_starting_with(std::string_view word) const noexcept {
    const std::uint32_t* group = first_words_.find(word);
    if (group == nullptr) return {};
    return std::span<const std::uint16_t>(groups_).subspan(*group >> 8, *group & 0xFF);
  }

 private:
  std::vector<PhraseRule> rules_;
  WordTable first_words_;              // payload: (offset in groups_ << 8) | count
  std::vector<std::uint16_t> groups_;  // rule indices, grouped by first word
};

const PhraseTable& legal_form_phrases();
const PhraseTable& trade_phrases();
const std::vector<std::vector<std::string_view>>& legal_suffix_phrases();
const WordSet& legal_form_tokens();
const WordSet& leading_legal_form_tokens();
const WordMap& word_variants();

}  // namespace lowlevel
