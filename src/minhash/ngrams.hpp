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

// Calls fn(window) for each window of n bytes of the already stripped
// `text`, in order of position.
template <class Fn>
void for_each_ngram(std::string_view text, std::size_t n, Fn&& fn) {
  const std::size_t count = ngram_count(text.size(), n);
  for (std::size_t i = 0; i < count; ++i) fn(std::string_view(text.data() + i, n));
}

}  // namespace lowlevel
