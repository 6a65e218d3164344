// NameArena: an append-only list of byte strings kept in one buffer.
//
// Millions of short names as separate std::string objects cost an allocation
// and 32 bytes of header each; here a name costs its bytes plus one 64-bit
// offset, and reading name i is two loads. Views returned by operator[] stay
// valid until the next push_back (which may move the buffer).
//
// Not thread-safe for writing, except that distinct names may be placed
// concurrently (see place); concurrent reads of a finished arena are fine.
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

  // Filling in place, for a caller that knows every name's size beforehand
  // and writes them from several threads: make_room sets the arena to
  // `names` names of `bytes` bytes in all (replacing what it held), then
  // place(i, at, name) writes name i starting at byte `at`, where `at` is
  // the sum of the sizes of names 0 .. i - 1. Every name must be placed
  // once before the arena is read; distinct names may be placed
  // concurrently.
  void make_room(std::size_t names, std::size_t bytes) {
    bytes_.resize(bytes);
    offsets_.assign(names + 1, 0);
  }
  void place(std::size_t i, std::size_t at, std::string_view name) noexcept {
    name.copy(bytes_.data() + at, name.size());
    offsets_[i + 1] = at + name.size();
  }

 private:
  std::string bytes_;
  std::vector<std::uint64_t> offsets_;
};

}  // namespace lowlevel
