// Name normalization: one raw organisation name -> its normalized form.
//
// The normalized form is empty, or words of "a"-"z" and "0"-"9" separated by
// single spaces, with no leading or trailing space; the word "and" never
// occurs. Unicode compatibility forms and accents are folded away, ASCII
// letters lowered, punctuation deleted or turned into a word break, and the
// fixed vocabulary (vocabulary.hpp) collapses multi-word legal forms, strips
// legal-form words from both ends and shortens common business words.
// Normalization never truncates and never consults aliases.
//
// Cost: linear in the name; one pass over the bytes to fold characters, then a
// handful of hash lookups per word. No per-word allocation: words are views
// into one folded-text buffer (on the stack for names of up to 240 bytes,
// else reserved on the heap at the input length plus 8 bytes) or into the
// vocabulary's literals. bench/bench_lowlevel.py measures normalize_lists,
// which is this function over a list.
//
// Thread-safe: pure functions of their input. The vocabulary tables are built
// once on first use, safely under concurrent first use, and only read after.
// Any byte sequence is accepted, valid UTF-8 or not: a byte that does not
// start a well-formed UTF-8 character counts as one character outside every
// table, which becomes a word break.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "normalize/vocabulary.hpp"

namespace lowlevel {

// The normalized form of `name`.
std::string normalize(std::string_view name);

// The same result written into `out`, which is cleared first; lets a loop
// reuse one buffer's capacity across names.
void normalize_into(std::string_view name, std::string& out);

namespace detail {

// Replaces, left to right and greedily, every run of tokens that equals a
// rule of `table` by the rule's replacement word, trying at each position the
// rules in held order (longest first). Works in place on `tokens` and returns
// the new token count; tokens beyond it are unspecified. A replacement word is
// never matched again within the same call.
std::size_t collapse_phrases(std::span<std::string_view> tokens, const PhraseTable& table) noexcept;

// Strips legal-form words from the ends of `tokens`: repeatedly, the suffix
// phrase "co" "ltd" (only when more tokens than the phrase remain), else a
// last token in LEGAL_FORM_TOKENS, else a first token in
// LEADING_LEGAL_FORM_TOKENS; never below one token. Returns the surviving
// sub-range of `tokens`.
std::span<std::string_view> strip_legal_forms(std::span<std::string_view> tokens) noexcept;

}  // namespace detail
}  // namespace lowlevel
