// A hint that memory at `address` will be read soon. Loops that walk
// candidate pairs read vectors scattered over hundreds of megabytes; asking
// for the next ones early lets those reads overlap. No effect on results.
#pragma once

namespace lowlevel {

inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace lowlevel
