// The one n-gram rule of the engine, shared by MinHash signatures, the TF-IDF
// model and the raw-count pairwise cosine: remove every space byte (0x20),
// then take every window of n consecutive bytes, repeats included, in order.
//
// Windows are plain byte windows: no padding, no start or end markers, and a
// window may cut a multi-byte UTF-8 character (or sit inside invalid bytes),
// which is fine because every consumer treats a window as opaque bytes. A text
// shorter than n has no window.
//
// Cost: strip_spaces is one pass over the name and copies only when the name
// has a space; windows are views into the stripped text, never copies.
//
// Ownership: a view returned by strip_spaces points either into the argument
// or into the caller's `storage`; it lives as long as both do.
//
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace lowlevel {

inline constexpr char kSpaceByte = ' ';

// Returns `name` itself when it has no space byte; otherwise writes the name
// without its spaces into `storage` and returns a view of it.
inline std::string_view strip_spaces(std::string_view name, std::string& storage) {
  const std::size_t first = name.find(kSpaceByte);
  if (first == std::string_view::npos) return name;
  storage.assign(name.data(), first);
  for (std::size_t i = first + 1; i < name.size(); ++i) {
    if (name[i] != kSpaceByte) storage.push_back(name[i]);
  }
  return storage;
}

// Number of bytes strip_spaces keeps, for callers that lay out many stripped
// names in one buffer.
inline std::size_t stripped_length(std::string_view name) noexcept {
  return name.size() - static_cast<std::size_t>(std::count(name.begin(), name.end(), kSpaceByte));
}

// Writes the bytes strip_spaces keeps to `out` (which has room for
// stripped_length(name) bytes) and returns one past the last byte written.
inline char* copy_without_spaces(std::string_view name, char* out) noexcept {
  for (const char c : name) {
    if (c != kSpaceByte) *out++ = c;
  }
  return out;
}

// Number of windows of n bytes in a text of `length` bytes. Zero for n = 0,
// which callers reject before they get here.
constexpr std::size_t ngram_count(std::size_t length, std::size_t n) noexcept {
  return n == 0 || length < n ? 0 : length - n + 1;
}

// The windows of n bytes of an already stripped text, in order of position,
// as a range of views: `for (std::string_view g : byte_ngrams(t, n))`. The
// range views `text` and allocates nothing.
class ByteNgrams {
 public:
  class iterator {
   public:
    // Windows are produced by value, so this is an input iterator in the
    // classic sense even though it can be copied and re-read.
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    iterator() = default;
    iterator(const char* at, std::size_t n) noexcept : at_(at), n_(n) {}

    std::string_view operator*() const noexcept { return std::string_view(at_, n_); }
    iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const iterator& x, const iterator& y) noexcept { return x.at_ == y.at_; }

   private:
    const char* at_ = nullptr;
    std::size_t n_ = 0;
  };

  ByteNgrams(std::string_view text, std::size_t n) noexcept
      : text_(text), n_(n), count_(ngram_count(text.size(), n)) {}

  iterator begin() const noexcept { return iterator(text_.data(), n_); }
  iterator end() const noexcept { return iterator(text_.data() + count_, n_); }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

 private:
  std::string_view text_;
  std::size_t n_;
  std::size_t count_;
};

inline ByteNgrams byte_ngrams(std::string_view text, std::size_t n) noexcept {
  return ByteNgrams(text, n);
}

}  // namespace lowlevel
