// The input reader and the name shapes shared by the scoring and match index
// fuzz targets.
//
// Bytes are read from the front, one field after another, so that a seed can
// be written field by field (fuzz/make_seeds.py writes the committed ones)
// and a mutation of one byte changes one field. A read past the end gives 0.
//
// Names are built by small operations on a short alphabet (new word, copy
// with a suffix, one-letter edit, a repeated piece, a name of exactly one
// n-gram, a family member) so that families, repeats and shared n-grams are
// the rule rather than the exception. Spaces are collapsed and trimmed, as a
// prepared name has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lowlevel::fuzzing {

class InputBytes {
 public:
  InputBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t remaining() const noexcept { return size_ - at_; }
  std::uint8_t byte() noexcept { return at_ < size_ ? data_[at_++] : 0; }
  // A value in [0, n) for n >= 1.
  std::size_t below(std::size_t n) noexcept { return byte() % n; }
  std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::uint32_t u32() noexcept { return u16() | std::uint32_t{u16()} << 16; }
  std::uint64_t u64() noexcept { return u32() | std::uint64_t{u32()} << 32; }
  // The bytes not read yet; reading ends.
  std::string_view rest() noexcept {
    const std::string_view out(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
    at_ = size_;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

inline std::string tidy_spaces(std::string_view raw) {
  std::string out;
  for (const char c : raw) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// One name shaped by the next operation of `in`; `earlier` are the names made
// so far and `ngram_size` the n-gram length of the run.
inline std::string shaped_name(InputBytes& in, const std::vector<std::string>& earlier,
                               std::size_t ngram_size) {
  static constexpr char kLetters[] = "abcdeo &";
  static constexpr const char* kSuffixes[] = {" ltd", " inc", " gmbh", " co", " group", " and co"};
  const auto letters = [&](std::size_t count) {
    std::string s;
    for (std::size_t k = 0; k < count; ++k) s += kLetters[in.below(sizeof(kLetters) - 1)];
    return s;
  };
  const auto pick = [&]() -> std::string {
    return earlier.empty() ? letters(3) : earlier[in.below(earlier.size())];
  };
  std::string name;
  switch (in.below(6)) {
    case 0: name = letters(1 + in.below(12)); break;
    case 1: name = pick() + letters(in.below(3)); break;
    case 2: {  // one letter replaced, or removed when the new one is a space
      name = pick();
      if (!name.empty()) {
        const std::size_t at = in.below(name.size());
        const char c = kLetters[in.below(sizeof(kLetters) - 1)];
        if (c == ' ') {
          name.erase(at, 1);
        } else {
          name[at] = c;
        }
      }
      break;
    }
    case 3: {  // a short piece repeated: many repeated n-grams
      const std::string piece = letters(1 + in.below(3));
      const std::size_t times = 2 + in.below(12);
      for (std::size_t k = 0; k < times; ++k) name += piece;
      break;
    }
    case 4: name = letters(ngram_size); break;  // exactly one n-gram, unless it holds a space
    default: name = pick() + kSuffixes[in.below(std::size(kSuffixes))]; break;
  }
  return tidy_spaces(name);
}

}  // namespace lowlevel::fuzzing
