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
// a code point above U+10FFFF, bytes 0xC0, 0xC1, 0xF5..0xFF; common/utf8.hpp)
// is taken as one character on its own and appended as U+FFFD REPLACEMENT
// CHARACTER; decoding resumes at the next byte. Never reads outside `utf8`.
void unicode_fold(std::string_view utf8, std::string& out);

}  // namespace lowlevel
