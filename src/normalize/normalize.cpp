#include "normalize/normalize.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/utf8.hpp"
#include "normalize/unicode_fold.hpp"

namespace lowlevel {
namespace detail {
namespace {

// What character folding does with one ASCII byte: a letter or digit to keep
// (the lowered byte itself), a space, or one of the two codes below.
enum : unsigned char { kDelete = 0, kAmpersand = 1 };

constexpr std::array<unsigned char, 128> make_ascii_class() {
  std::array<unsigned char, 128> table{};
  for (auto& c : table) c = ' ';
  for (unsigned c = 'a'; c <= 'z'; ++c) table[c] = static_cast<unsigned char>(c);
  for (unsigned c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<unsigned char>(c - 'A' + 'a');
  for (unsigned c = '0'; c <= '9'; ++c) table[c] = static_cast<unsigned char>(c);
  for (const char c : {'\'', '+', '-', '.', '_'}) table[static_cast<unsigned char>(c)] = kDelete;
  table['&'] = kAmpersand;
  return table;
}

constexpr std::array<unsigned char, 128> kAsciiClass = make_ascii_class();

// Builds the folded text into a caller-provided buffer whose first byte is a
// sentinel space. A space is written only when the byte before it is not one,
// so runs of spaces collapse as they are written and the sentinel swallows
// leading ones; at most one trailing space remains, and text() drops it. The
// cursor is a raw pointer rather than push_back, and capacity is checked per
// input character (for the most it can produce), not per output byte.
class FoldedText {
 public:
  // Most bytes one folded character can write: "&" becomes " and ".
  static constexpr std::size_t kMaxPerChar = 5;

  // `capacity` >= 1; `spill` holds the text if it outgrows `buffer`.
  FoldedText(char* buffer, std::size_t capacity, std::string& spill)
      : begin_(buffer), cursor_(buffer + 1), end_(buffer + capacity), spill_(spill) {
    *begin_ = ' ';
  }

  // Makes room for `bytes` more output bytes.
  void reserve(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - cursor_) < bytes) grow(bytes);
  }

  // Folds a run of ASCII bytes; room for them must have been reserved
  // (one byte each, plus four more for each "&").
  void ascii_run(const unsigned char* s, std::size_t n) noexcept {
    // A local cursor stays in a register through the loop, and whether the
    // last byte written is a space is tracked in a register too: reading it
    // back from memory would chain every byte behind a store-to-load forward.
    char* out = cursor_;
    bool after_space = out[-1] == ' ';
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char cls = kAsciiClass[s[i]];
      if (cls <= kAmpersand) {  // rare: deleted punctuation or "&"
        if (cls == kAmpersand) {
          *out = ' ';
          out += !after_space;
          std::memcpy(out, "and ", 4);
          out += 4;
          after_space = true;
        }
        continue;
      }
      // Letters, digits and spaces without a branch: a space only advances
      // the cursor when the byte before is not a space already.
      const bool is_space = cls == ' ';
      *out = static_cast<char>(cls);
      out += !is_space | !after_space;
      after_space = is_space;
    }
    cursor_ = out;
  }

  // One character of the Unicode-folded text; room for kMaxPerChar bytes
  // must have been reserved.
  void code_point(char32_t cp) noexcept {
    if (cp < 0x80) {
      const auto byte = static_cast<unsigned char>(cp);
      ascii_run(&byte, 1);
      return;
    }
    // Letters without a decomposition that still have an obvious Latin
    // spelling; every other non-ASCII character separates words.
    switch (cp) {
      case 0x00C6:
      case 0x00E6: put('a', 'e'); break;
      case 0x00D0:
      case 0x00F0:
      case 0x0110:
      case 0x0111: put('d'); break;
      case 0x00D8:
      case 0x00F8: put('o'); break;
      case 0x00DE:
      case 0x00FE: put('t', 'h'); break;
      case 0x00DF: put('s', 's'); break;
      case 0x0131: put('i'); break;
      case 0x0141:
      case 0x0142: put('l'); break;
      case 0x0152:
      case 0x0153: put('o', 'e'); break;
      default: space(); break;
    }
  }

  void space() noexcept {
    *cursor_ = ' ';
    cursor_ += cursor_[-1] != ' ';
  }

  std::string_view text() const noexcept {
    const char* end = cursor_;
    if (end[-1] == ' ') --end;  // also true for the bare sentinel
    const char* start = begin_ + 1;
    return {start, end > start ? static_cast<std::size_t>(end - start) : 0};
  }

 private:
  void put(char c) noexcept { *cursor_++ = c; }
  void put(char a, char b) noexcept {
    cursor_[0] = a;
    cursor_[1] = b;
    cursor_ += 2;
  }

  void grow(std::size_t more) {
    const std::size_t used = static_cast<std::size_t>(cursor_ - begin_);
    const std::size_t capacity = static_cast<std::size_t>(end_ - begin_);
    const std::size_t wanted = std::max(capacity * 2, used + more);
    if (begin_ == spill_.data()) {
      spill_.resize(wanted);
    } else {
      std::string bigger(wanted, '\0');
      std::memcpy(bigger.data(), begin_, used);
      spill_ = std::move(bigger);
    }
    begin_ = spill_.data();
    cursor_ = begin_ + used;
    end_ = begin_ + spill_.size();
  }

  char* begin_;
  char* cursor_;
  char* end_;
  std::string& spill_;
};

bool is_ascii(std::string_view s) noexcept {
  // Eight bytes at a time: names are short, but this runs on every one.
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    any |= word;
  }
  for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
  return (any & 0x8080808080808080ull) == 0;
}

// Stack storage for the folded text and the tokens of one call; only names
// longer than these (rare) spill to the heap.
constexpr std::size_t kInlineText = 248;
constexpr std::size_t kInlineTokens = 48;

// Token slots that are constructed only as they are filled (zeroing a few
// hundred bytes of views per call would cost more than the words themselves),
// plus as many scratch positions for the tokenizer.
class TokenStorage {
 public:
  // Room for `count` tokens.
  explicit TokenStorage(std::size_t count) {
    if (count > kInlineTokens) {
      heap_tokens_.resize(count);
      heap_scratch_.resize(count);
      tokens_ = heap_tokens_.data();
      scratch_ = heap_scratch_.data();
    } else {
      tokens_ = reinterpret_cast<std::string_view*>(inline_tokens_);
      scratch_ = inline_scratch_;
    }
  }
  std::string_view* data() noexcept { return tokens_; }
  std::size_t* scratch() noexcept { return scratch_; }
  void construct(std::size_t i, std::string_view token) noexcept {
    ::new (static_cast<void*>(tokens_ + i)) std::string_view(token);
  }

 private:
  alignas(std::string_view) unsigned char inline_tokens_[kInlineTokens * sizeof(std::string_view)];
  std::size_t inline_scratch_[kInlineTokens];
  std::vector<std::string_view> heap_tokens_;
  std::vector<std::size_t> heap_scratch_;
  std::string_view* tokens_;
  std::size_t* scratch_;
};

// Unicode folding, lowering and space collapsing fused into one pass: each
// character is folded and at once written as folded text with spaces
// collapsed, so no intermediate decomposed string is built.
void fold_characters(std::string_view name, bool ascii, FoldedText& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  if (ascii) {
    const auto ampersands = static_cast<std::size_t>(std::count(name.begin(), name.end(), '&'));
    text.reserve(n + 4 * ampersands);
    text.ascii_run(s, n);
    return;
  }
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      std::size_t j = i + 1;
      std::size_t ampersands = s[i] == '&';
      for (; j < n && s[j] < 0x80; ++j) ampersands += s[j] == '&';
      text.reserve(j - i + 4 * ampersands);
      text.ascii_run(s + i, j - i);
      i = j;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, n, cp);
    if (len == 0) {
      // A byte outside well-formed UTF-8 is a character of no table: a space.
      text.reserve(1);
      text.space();
      ++i;
      continue;
    }
    i += len;
    const CodePointFold fold = fold_code_point(cp);
    text.reserve(fold.size() * FoldedText::kMaxPerChar);
    for (const char32_t folded : fold.code_points()) text.code_point(folded);
  }
}

}  // namespace

std::size_t collapse_phrases(std::span<std::string_view> tokens,
                             const PhraseTable& table) noexcept {
  // Output position w never passes input position i, so the list is rewritten
  // in place; a rule's tokens are all compared before tokens[w] is written.
  const std::size_t n = tokens.size();
  const std::span<const PhraseRule> rules = table.rules();
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < n) {
    std::size_t advance = 0;
    for (const std::uint16_t index : table.rules_starting_with(tokens[i])) {
      const PhraseRule& rule = rules[index];
      const std::size_t k = rule.tokens.size();
      if (i + k <= n && std::equal(rule.tokens.begin() + 1, rule.tokens.end(),
                                   tokens.begin() + static_cast<std::ptrdiff_t>(i + 1))) {
        tokens[w++] = rule.replacement;
        advance = k;
        break;
      }
    }
    if (advance == 0) {
      tokens[w++] = tokens[i];
      advance = 1;
    }
    i += advance;
  }
  return w;
}

std::span<std::string_view> strip_legal_forms(std::span<std::string_view> tokens) noexcept {
  const auto& suffix_phrases = legal_suffix_phrases();
  const WordSet& trailing = legal_form_tokens();
  const WordSet& leading = leading_legal_form_tokens();
  std::size_t begin = 0;
  std::size_t end = tokens.size();
  for (;;) {
    if (end - begin < 2) break;
    bool removed = false;
    for (const auto& phrase : suffix_phrases) {
      const std::size_t k = phrase.size();
      if (end - begin > k && std::equal(phrase.begin(), phrase.end(),
                                        tokens.begin() + static_cast<std::ptrdiff_t>(end - k))) {
        end -= k;
        removed = true;
        break;
      }
    }
    if (removed) continue;
    if (trailing.contains(tokens[end - 1])) {
      --end;
      continue;
    }
    if (leading.contains(tokens[begin])) {
      ++begin;
      continue;
    }
    break;
  }
  return tokens.subspan(begin, end - begin);
}

}  // namespace detail

void normalize_into(std::string_view name, std::string& out) {
  out.clear();
  if (name.empty()) return;

  // The folded text: on the stack when input length + 8 fits, else reserved
  // at that size on the heap; only "&" and a few compatibility characters
  // make it longer than the input.
  char inline_text[detail::kInlineText];
  std::string spill;
  const bool fits = name.size() + 8 <= sizeof inline_text;
  if (!fits) spill.resize(name.size() + 8);
  detail::FoldedText folded(fits ? inline_text : spill.data(),
                            fits ? sizeof inline_text : spill.size(), spill);
  detail::fold_characters(name, detail::is_ascii(name), folded);
  std::string_view rest = folded.text();
  if (rest.empty()) return;

  // A leading token of zeros only goes when another token follows it.
  std::size_t zeros = 0;
  while (zeros < rest.size() && rest[zeros] == '0') ++zeros;
  if (zeros != 0 && zeros < rest.size() && rest[zeros] == ' ') rest.remove_prefix(zeros + 1);

  // Words are separated by exactly one space, so there are at most
  // (length + 1) / 2 of them. Spaces are found without a branch per byte:
  // every position is stored, and the slot only advances at a space.
  detail::TokenStorage storage((rest.size() + 1) / 2);
  std::size_t count = 0;
  {
    const std::size_t length = rest.size();
    std::size_t* const spaces = storage.scratch();
    std::size_t found = 0;
    for (std::size_t i = 0; i < length; ++i) {
      spaces[found] = i;
      found += rest[i] == ' ';
    }
    std::size_t start = 0;
    for (std::size_t k = 0; k < found; ++k) {
      storage.construct(count++, std::string_view(rest.data() + start, spaces[k] - start));
      start = spaces[k] + 1;
    }
    storage.construct(count++, std::string_view(rest.data() + start, length - start));
  }
  std::span<std::string_view> tokens(storage.data(), count);

  if (tokens.size() >= 4 && tokens[0] == "the") tokens = tokens.subspan(1);
  tokens = tokens.first(detail::collapse_phrases(tokens, legal_form_phrases()));
  tokens = detail::strip_legal_forms(tokens);
  tokens = tokens.first(detail::collapse_phrases(tokens, trade_phrases()));

  const WordMap& variants = word_variants();
  out.reserve(rest.size() + 8);
  for (std::string_view token : tokens) {
    if (const std::string_view* canonical = variants.find(token)) token = *canonical;
    if (token.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(token);
  }
}

std::string normalize(std::string_view name) {
  std::string out;
  normalize_into(name, out);
  return out;
}

}  // namespace lowlevel
