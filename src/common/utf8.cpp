/*
 * Encodes single code points and checks byte ranges, leaving multi-byte rules to decode_utf8 so
 * that checking and decoding cannot disagree.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace lowlevel {

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    // U+20AC, for example, splits into 0x2, 0x02 and 0x2C and is written as E2 82 AC.
    const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

bool valid_utf8(const char* data, std::size_t size) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    // Names are mostly ASCII: skip eight such bytes at a time.
    if (size - i >= 8) {
      std::uint64_t word;
      // Copied because s + i may be unaligned for a 64-bit read; the mask tests every byte's top
      // bit, so byte order does not matter.
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t cp = 0;
    // A character cut short by the end of the data also gives 0; cp itself is not used.
    const std::size_t length = decode_utf8(s, i, size, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace lowlevel
