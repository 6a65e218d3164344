/*
 * Turns UTF-8 text into its mark-free compatibility form, one code point at a time. unicode_fold
 * copies ASCII runs as they are, decodes the rest and appends what fold_code_point returns. That
 * function splits Hangul syllables by arithmetic, looks other code points up in the generated
 * table, and hands the code point itself back when it has no record.
 */
#include "normalize/unicode_fold.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace lowlevel {
namespace detail {
namespace {

#include "normalize/unicode_fold_table.inc"

// Hangul syllables are decomposed arithmetically rather than tabulated: 11,172
// entries of the table would otherwise hold nothing but this formula.
constexpr char32_t kHangulSBase = 0xAC00;
constexpr char32_t kHangulLBase = 0x1100;
constexpr char32_t kHangulVBase = 0x1161;
constexpr char32_t kHangulTBase = 0x11A7;
constexpr char32_t kHangulVCount = 21;
constexpr char32_t kHangulTCount = 28;
constexpr char32_t kHangulNCount = kHangulVCount * kHangulTCount;
constexpr char32_t kHangulSCount = 19 * kHangulNCount;

}  // namespace
}  // namespace detail

CodePointFold fold_code_point(char32_t cp) noexcept {
  using namespace detail;
  CodePointFold fold;
  // The unsigned subtraction wraps for code points below the base, so one comparison checks both
  // ends of the range. For U+D55C, s is 10588, which gives 0x1112, 0x1161 and, from the remainder
  // 4, a third jamo 0x11AB.
  if (cp - kHangulSBase < kHangulSCount) {
    const char32_t s = cp - kHangulSBase;
    fold.local_[0] = kHangulLBase + s / kHangulNCount;
    fold.local_[1] = kHangulVBase + (s % kHangulNCount) / kHangulTCount;
    fold.size_ = 2;
    if (s % kHangulTCount != 0) fold.local_[fold.size_++] = kHangulTBase + s % kHangulTCount;
    return fold;
  }
  if (cp <= kFoldMaxCodePoint) {
    const unsigned block = kFoldStage1[cp >> kFoldBlockShift];
    const unsigned record = kFoldStage2[block * kFoldBlockSize + (cp & (kFoldBlockSize - 1))];
    // Record 0 means the code point is unchanged. Other records pack a pool offset above a length,
    // and length 0 yields an empty fold.
    if (record != 0) {
      const std::uint32_t packed = kFoldRecords[record];
      fold.table_ = kFoldPool + (packed >> kFoldLengthBits);
      fold.size_ = packed & ((1u << kFoldLengthBits) - 1);
      return fold;
    }
  }
  fold.local_[0] = cp;
  fold.size_ = 1;
  return fold;
}

void unicode_fold(std::string_view utf8, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      // No ASCII character decomposes or is a mark: copy the whole run.
      std::size_t j = i + 1;
      while (j < n && s[j] < 0x80) ++j;
      out.append(utf8.data() + i, j - i);
      i = j;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, n, cp);
    if (len == 0) {
      append_utf8(kReplacementCharacter, out);
      ++i;
      continue;
    }
    i += len;
    const CodePointFold fold = fold_code_point(cp);
    for (const char32_t folded : fold.code_points()) append_utf8(folded, out);
  }
}

}  // namespace lowlevel
