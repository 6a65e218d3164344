// Bucket notes: a few of each name's buckets, noted as the pair sieve
// meets them, so that a pair met again in a later bucket is mostly known
// to have been met already.
//
// The sieve's verdict on a pair does not depend on the bucket it is met in,
// so a pair needs to be judged in one of the buckets it shares, not in all.
// Similar names share many buckets (a family of franchise branches shares
// most of its 32), so without this most of the sieve's checks and kept
// pairs are repeats. The rule: in the bucket at position p, a pair is
// skipped when the buckets noted for both names have a common one before
// p. Why every pair is still judged at least once, whichever buckets
// happen to be noted, is argued in scoring/README.md ("Bucket notes").
//
// Positions are where buckets start in the bucket list. Each name notes
// the first four buckets the sieve reaches it in; workers that note
// concurrently may overwrite each other's note, which only changes which
// of the name's buckets are noted. (Notes left from an earlier pass over
// the same buckets would do no harm either: they too only name buckets
// that hold the name.)
//
// Cost: 16 bytes per name, which the sieve keeps in the record it reads
// for each member anyway; comparing two members' notes is a few
// instructions. Thread-safety: notes_then_note may run concurrently, for
// the same name too (its slots are read and written atomically).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lowlevel {

// A member's notes as one bucket sees them: the positions before it, the
// others (and empty slots) set to kUnnoted.
struct alignas(16) BucketNotes {
  static constexpr std::uint32_t kUnnoted = 0xFFFFFFFFu;
  std::array<std::uint32_t, 4> positions{kUnnoted, kUnnoted, kUnnoted, kUnnoted};
};

// Whether two members' notes (as one bucket sees them) share a position.
inline bool noted_together(const BucketNotes& x, const BucketNotes& y) noexcept {
#if defined(__SSE2__)
  const __m128i u = _mm_load_si128(reinterpret_cast<const __m128i*>(x.positions.data()));
  const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(y.positions.data()));
  __m128i equal = _mm_cmpeq_epi32(u, v);
  equal = _mm_or_si128(equal, _mm_cmpeq_epi32(u, _mm_shuffle_epi32(v, 0x39)));
  equal = _mm_or_si128(equal, _mm_cmpeq_epi32(u, _mm_shuffle_epi32(v, 0x4E)));
  equal = _mm_or_si128(equal, _mm_cmpeq_epi32(u, _mm_shuffle_epi32(v, 0x93)));
  const __m128i unnoted = _mm_cmpeq_epi32(u, _mm_set1_epi32(-1));
  return _mm_movemask_epi8(_mm_andnot_si128(unnoted, equal)) != 0;
#else
  for (const std::uint32_t p : x.positions) {
    if (p == BucketNotes::kUnnoted) continue;
    for (const std::uint32_t q : y.positions) {
      if (p == q) return true;
    }
  }
  return false;
#endif
}

// Whether bucket positions in a list of `length` members fit the notes;
// when they do not (2^32 - 1 members or more), nothing is noted and no pair
// is ever skipped.
inline bool notes_fit(std::size_t length) noexcept {
  return length < BucketNotes::kUnnoted;
}

// The notes of a name (`slots`) before `position`, then `position` noted
// in a free slot, if any.
inline BucketNotes notes_then_note(BucketNotes& slots, std::uint32_t position) noexcept {
  constexpr std::size_t kPerName = 4;
  BucketNotes seen;
  bool noted = false;
  for (std::size_t k = 0; k < kPerName; ++k) {
    std::atomic_ref<std::uint32_t> slot(slots.positions[k]);
    const std::uint32_t p = slot.load(std::memory_order_relaxed);
    if (p < position) {
      seen.positions[k] = p;
    } else if (p == BucketNotes::kUnnoted && !noted) {
      slot.store(position, std::memory_order_relaxed);
      noted = true;
    }
  }
  return seen;
}

}  // namespace lowlevel
