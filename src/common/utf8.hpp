// The UTF-8 rules of the system, in one place: what a well-formed character
// is (as in the Unicode standard: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF, never the bytes 0xC0, 0xC1 or 0xF5..0xFF), how one
// is decoded and encoded, and where characters start. Normalization decodes
// with them, truncation cuts at character starts with them, and the Arrow
// reader checks its values with them.
//
// Cost: a few comparisons per byte; ASCII takes the fast paths. Thread-safe:
// pure functions.
#pragma once

#include <cstddef>
#include <string>

namespace lowlevel {

// What a byte that does not start a well-formed character stands for where
// text must still be written.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Whether a byte continues a character (10xxxxxx) rather than starting one.
constexpr bool is_continuation_byte(unsigned char byte) noexcept {
  return (byte & 0xC0u) == 0x80u;
}

// Decodes one character at s[i] (i < n). On success stores the code point
// and returns its byte length (1..4); for a byte that does not start a
// well-formed sequence returns 0, and the caller consumes that one byte.
// Never reads at or beyond s[n].
inline std::size_t decode_utf8(const unsigned char* s, std::size_t i, std::size_t n,
                               char32_t& cp) noexcept {
  const unsigned b0 = s[i];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The lead byte gives the length and the range of the second byte, which
  // is where overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4) are turned away; the other bytes need only continue.
  std::size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0Fu;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07u;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n - i < length || s[i + 1] < low || s[i + 1] > high) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if (!is_continuation_byte(s[i + k])) return 0;
    value = value << 6 | (s[i + k] & 0x3Fu);
  }
  cp = value;
  return length;
}

// Appends `cp` (a valid scalar value) to `out` as UTF-8.
void append_utf8(char32_t cp, std::string& out);

// Whether data[0 .. size) is well-formed UTF-8 throughout.
bool valid_utf8(const char* data, std::size_t size) noexcept;

}  // namespace lowlevel
