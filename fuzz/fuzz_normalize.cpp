// libFuzzer target: normalization and truncation on arbitrary bytes.
//
// The engine accepts any byte sequence where a name enters it, valid UTF-8
// or not, so every input is run twice: once as given, and once repaired into
// valid UTF-8 (each byte that does not start a well-formed character becomes
// U+FFFD) so that the Unicode folding tables are reached with well-formed
// multi-byte characters too. Besides the sanitizers, each result is checked
// against the shape every normalized name has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "normalize/normalize.hpp"
#include "prepare/prepared_names.hpp"

namespace {

void fail(const char* what) {
  __builtin_printf("fuzz_normalize: %s\n", what);
  std::abort();
}

// Length of the well-formed UTF-8 character at s[i], or 0.
std::size_t utf8_char_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    len = 2, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    len = 3, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    len = 4, min = 0x10000;
  else
    return 0;
  if (i + len > s.size()) return 0;
  std::uint32_t cp = b0 & (0xFFu >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_char_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_char_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void check_normalized(std::string_view out) {
  if (out.empty()) return;
  if (out.front() == ' ' || out.back() == ' ') fail("leading or trailing space");
  std::size_t word_start = 0;
  for (std::size_t i = 0; i <= out.size(); ++i) {
    if (i == out.size() || out[i] == ' ') {
      if (i == word_start) fail("empty word");
      if (out.substr(word_start, i - word_start) == "and") fail("the word 'and' survived");
      word_start = i + 1;
      continue;
    }
    const char c = out[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) fail("byte outside [a-z0-9 ]");
  }
}

void check_one(std::string_view name, std::string& buffer, std::uint64_t limit) {
  const std::string normalized = lowlevel::normalize(name);
  check_normalized(normalized);
  lowlevel::normalize_into(name, buffer);
  if (buffer != normalized) fail("normalize_into differs from normalize");

  const std::string_view cut = lowlevel::truncate_utf8(name, limit);
  if (cut.size() > limit || cut.data() != name.data()) fail("truncation is not a short prefix");
  if (valid_utf8(name) && !valid_utf8(cut)) fail("truncation split a character");

  static const lowlevel::AliasTable no_aliases = lowlevel::AliasTable::build(nullptr);
  std::string prepared;
  const bool kept = lowlevel::prepare_name(name, limit, no_aliases, prepared);
  if (kept != !prepared.empty()) fail("prepare_name result and return value disagree");
  if (prepared != lowlevel::normalize(cut)) fail("prepare_name is not normalize of the cut");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The first byte doubles as a truncation limit, so that limits below and
  // above the name length both occur.
  const std::uint64_t limit = size > 0 ? data[0] : 0;
  std::string buffer;
  check_one(raw, buffer, limit);
  check_one(repair_utf8(raw), buffer, limit);
  return 0;
}
