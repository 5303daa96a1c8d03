// Finding the next byte of interest in a buffer, sixteen bytes per step.
//
// Byte-stuffing codecs spend most of their time skipping (and copying) runs of ordinary bytes
// between the few that need attention; this is that skip. It reads only bytes inside [p, end): a
// short buffer is loaded as two overlapping halves, the tail of a long one as a last full block that
// overlaps bytes already cleared.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace byte_scan_detail {

// One byte at a time: for buffers too short for a block, and the reference the others must match.
inline const uint8_t* findBytewise(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t below) {
  while (p < end && *p != a && *p != b && *p >= below) ++p;
  return p;
}

// Eight bytes per step in a 64-bit word, for machines without SSE2.
const uint8_t* findPortable(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t below);

#if defined(__SSE2__)
template <bool kBelow>
struct Matcher {
  Matcher(uint8_t a, uint8_t b, uint8_t below)
      : va(_mm_set1_epi8(static_cast<char>(a))),
        vb(_mm_set1_epi8(static_cast<char>(b))),
        // x < below  <=>  min(x, below - 1) == x, unsigned; unused (and below may be 0) without kBelow.
        vlimit(_mm_set1_epi8(static_cast<char>(below - 1))) {}

  // One bit per matching byte of x, lowest bit for the first byte.
  [[nodiscard]] unsigned mask(__m128i x) const {
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb));
    if constexpr (kBelow) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(x, vlimit), x));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  }

  __m128i va, vb, vlimit;
};

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

template <bool kBelow>
const uint8_t* findSse2(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t below) {
  const size_t n = static_cast<size_t>(end - p);
  if (n < 8) return findBytewise(p, end, a, b, kBelow ? below : 0);
  const Matcher<kBelow> m(a, b, below);
  if (n < 16) {
    // The first eight bytes in the low half, the last eight (overlapping them) in the high half.
    const unsigned bits = m.mask(_mm_unpacklo_epi64(load8(p), load8(end - 8)));
    if (bits == 0) return end;
    const unsigned first = static_cast<unsigned>(std::countr_zero(bits));
    return first < 8 ? p + first : end - 16 + first;
  }
  for (; end - p >= 16; p += 16) {
    if (const unsigned bits = m.mask(load16(p))) return p + std::countr_zero(bits);
  }
  if (p == end) return end;
  // The bytes before p in this block were cleared already, so any match lies at or after p.
  const uint8_t* last = end - 16;
  const unsigned bits = m.mask(load16(last));
  return bits ? last + std::countr_zero(bits) : end;
}

inline const uint8_t* copyUntilSse2(const uint8_t* p, const uint8_t* end, uint8_t* out, uint8_t a, uint8_t b) {
  const Matcher<false> m(a, b, 0);
  const uint8_t* const start = p;
  for (; end - p >= 16; p += 16, out += 16) {
    const __m128i x = load16(p);
    store16(out, x);
    if (const unsigned bits = m.mask(x)) return p + std::countr_zero(bits);
  }
  if (p == end) return end;
  if (p == start) {  // shorter than a block
    const uint8_t* hit = findSse2<false>(p, end, a, b, 0);
    std::memcpy(out, p, static_cast<size_t>(hit - p));
    return hit;
  }
  // The last block again overlaps bytes already cleared and copied.
  const size_t back = static_cast<size_t>(16 - (end - p));
  const __m128i x = load16(p - back);
  store16(out - back, x);
  const unsigned bits = m.mask(x);
  return bits ? p - back + std::countr_zero(bits) : end;
}
#endif

}  // namespace byte_scan_detail

// The first byte in [p, end) that equals `a` or `b`, or, when `below` is not 0, is less than `below`;
// `end` when there is none.
inline const uint8_t* findByteOf(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t below = 0) {
#if defined(__SSE2__)
  return below ? byte_scan_detail::findSse2<true>(p, end, a, b, below)
               : byte_scan_detail::findSse2<false>(p, end, a, b, below);
#else
  return byte_scan_detail::findPortable(p, end, a, b, below);
#endif
}

// Copies the bytes of [p, end) that come before the first `a` or `b` to `out` and returns that
// byte's position, or `end`. One pass instead of a scan and a copy: `out` must have room for all
// end - p bytes and not overlap the input, and its bytes after the copied ones may be overwritten.
inline const uint8_t* copyUntilByteOf(const uint8_t* p, const uint8_t* end, uint8_t* out, uint8_t a, uint8_t b) {
#if defined(__SSE2__)
  return byte_scan_detail::copyUntilSse2(p, end, out, a, b);
#else
  const uint8_t* hit = byte_scan_detail::findPortable(p, end, a, b, 0);
  std::memcpy(out, p, static_cast<size_t>(hit - p));
  return hit;
#endif
}

// The same for an `out` of `room` bytes, which may be fewer than end - p: the run is copied only
// when it fits, so a caller that finds the returned position more than `room` bytes on has nothing
// copied and handles the overflow. One pass whenever the whole rest fits.
inline const uint8_t* copyUntilByteOf(const uint8_t* p, const uint8_t* end, uint8_t* out, size_t room, uint8_t a,
                                      uint8_t b) {
  if (static_cast<size_t>(end - p) <= room) return copyUntilByteOf(p, end, out, a, b);
  const uint8_t* hit = findByteOf(p, end, a, b);
  if (static_cast<size_t>(hit - p) <= room) std::memcpy(out, p, static_cast<size_t>(hit - p));
  return hit;
}
