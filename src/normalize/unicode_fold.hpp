// Unicode compatibility folding: NFKD with every mark removed.
//
// The fold of a code point is its full compatibility decomposition (every
// canonical and compatibility mapping applied recursively, Hangul syllables
// split algorithmically into conjoining jamo) with every character of General
// Category Mn, Mc or Me removed. Canonical reordering never matters, because
// every character with a nonzero combining class is a mark and is dropped.
// Character data: Unicode 17.0.0, compiled into a generated two-level table
// (unicode_fold_table.inc, written by tools/gen_unicode_tables.py).
//
// Cost: one table lookup (three dependent loads) per code point; ASCII is copied
// without a lookup because no ASCII character decomposes or is a mark.
// Thread-safe: the table is constant data, the functions keep no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lowlevel {

// The folded code points of one code point, as a small value.
//
// code_points() is a view either into the constant fold table or into this
// object's own inline buffer (the code point itself, or a decomposed Hangul
// syllable), so it stays valid for as long as this object lives and is not
// modified; copying the object is always safe. An empty span means the code
// point folds to nothing (a mark). Because the span may point into the object,
// code_points() is not available on a temporary: bind the fold to a name first
// (`const auto fold = fold_code_point(cp); for (char32_t c : fold.code_points())`).
class CodePointFold {
 public:
  std::span<const char32_t> code_points() const& noexcept {
    return {table_ != nullptr ? table_ : local_, size_};
  }
  std::span<const char32_t> code_points() const&& = delete;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  friend CodePointFold fold_code_point(char32_t cp) noexcept;

  const char32_t* table_ = nullptr;  // into the constant table, or null for local_
  std::uint32_t size_ = 0;
  char32_t local_[3] = {};
};

// The fold of `cp`. Code points without an entry come back unchanged; that
// includes surrogates and values above U+10FFFF, which no valid UTF-8 carries.
CodePointFold fold_code_point(char32_t cp) noexcept;

// Appends the fold of `utf8` (NFKD with marks removed) to `out`, as UTF-8.
// Any byte that does not start a well-formed UTF-8 sequence (a lone
// continuation byte, a truncated or overlong sequence, an encoded surrogate,
// a code point above U+10FFFF, bytes 0xC0, 0xC1, 0xF5..0xFF) is taken as one
// character on its own and appended as U+FFFD REPLACEMENT CHARACTER; decoding
// resumes at the next byte. Never reads outside `utf8`.
void unicode_fold(std::string_view utf8, std::string& out);

namespace detail {

// Decodes one UTF-8 character at s[i] (i < n). On success stores the code
// point and returns its byte length (1..4); for a byte that does not start a
// well-formed sequence returns 0, and the caller consumes that one byte.
// Well-formed means as in the Unicode standard (no overlongs, no surrogates,
// nothing above U+10FFFF).
inline std::size_t decode_utf8(const unsigned char* s, std::size_t i, std::size_t n,
                               char32_t& cp) noexcept {
  const unsigned b0 = s[i];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  const std::size_t left = n - i;
  auto cont = [&](std::size_t k) { return (s[i + k] & 0xC0u) == 0x80u; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(1)) return 0;
    cp = static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu));
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned b1 = s[i + 1];
    // E0 needs A0..BF (no overlongs), ED needs 80..9F (no surrogates).
    const unsigned lo = b0 == 0xE0 ? 0xA0u : 0x80u;
    const unsigned hi = b0 == 0xED ? 0x9Fu : 0xBFu;
    if (b1 < lo || b1 > hi || !cont(2)) return 0;
    cp = static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu));
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned b1 = s[i + 1];
    // F0 needs 90..BF (no overlongs), F4 needs 80..8F (nothing above U+10FFFF).
    const unsigned lo = b0 == 0xF0 ? 0x90u : 0x80u;
    const unsigned hi = b0 == 0xF4 ? 0x8Fu : 0xBFu;
    if (b1 < lo || b1 > hi || !cont(2) || !cont(3)) return 0;
    cp = static_cast<char32_t>(((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) |
                               ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu));
    return 4;
  }
  return 0;
}

// Appends `cp` (a valid scalar value) to `out` as UTF-8.
void append_utf8(char32_t cp, std::string& out);

}  // namespace detail
}  // namespace lowlevel
