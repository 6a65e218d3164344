// NameArena: an append-only list of byte strings kept in one buffer.
//
// Millions of short names as separate std::string objects cost an allocation
// and 32 bytes of header each; here a name costs its bytes plus one 64-bit
// offset, and reading name i is two loads. Views returned by operator[] stay
// valid until the next push_back (which may move the buffer).
//
// Not thread-safe for writing; concurrent reads of a finished arena are fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lowlevel {

class NameArena {
 public:
  NameArena() : offsets_{0} {}

  std::size_t size() const noexcept { return offsets_.size() - 1; }
  bool empty() const noexcept { return size() == 0; }

  std::string_view operator[](std::size_t i) const noexcept {
    return std::string_view(bytes_.data() + offsets_[i],
                            static_cast<std::size_t>(offsets_[i + 1] - offsets_[i]));
  }

  void push_back(std::string_view name) {
    bytes_.append(name);
    offsets_.push_back(bytes_.size());
  }

  void reserve(std::size_t names, std::size_t bytes) {
    offsets_.reserve(names + 1);
    bytes_.reserve(bytes);
  }

  std::size_t total_bytes() const noexcept { return bytes_.size(); }

 private:
  std::string bytes_;
  std::vector<std::uint64_t> offsets_;
};

}  // namespace lowlevel
