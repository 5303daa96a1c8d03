// Finding the next byte of interest in a buffer, sixteen bytes per step.
//
// Byte-stuffing codecs spend most of their time skipping (and copying) runs of ordinary bytes
// between the few that need attention; this is that skip. It reads only bytes inside [p, end): a
// short buffer is loaded as two overlapping halves, the tail of a long one as a last full block that
// overlaps bytes already cleared. Below the scans, the stuffing and unstuffing copies that both
// byte-stuffing layers of the tunnel share.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Byte stuffing with 0x7E as the flag and 0x7D as the escape: an escaped byte travels as 0x7D followed
// by the byte XOR 0x20. Both the async HDLC framing of PPP and the escaped unit codec use this alphabet.
inline constexpr uint8_t kStuffFlag = 0x7E;
inline constexpr uint8_t kStuffEscape = 0x7D;
inline constexpr uint8_t kStuffXor = 0x20;

// Where unescapeCopy stopped: at `end`; at a flag (not taken), with `pending` set when it follows a
// 0x7D; or at the first byte with no room left for it.
struct Unescaped {
  const uint8_t* stop;
  size_t written;
  bool pending;  // a 0x7D was taken and its partner is at `stop` (or, at `end`, in the next input)
};

namespace byte_scan_detail {

// One byte at a time: for buffers too short for a block, and the reference the others must match.
inline const uint8_t* findBytewise(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t below) {
  while (p < end && *p != a && *p != b && *p >= below) ++p;
  return p;
}

// Eight bytes per step in a 64-bit word, for machines without SSE2.
const uint8_t* findPortable(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t below);

// escapeCopy and unescapeCopy for machines without SSE2: a word-at-a-time scan and a copy per run.
[[nodiscard]] uint8_t* escapePortable(const uint8_t* p, const uint8_t* end, uint8_t* out);
[[nodiscard]] Unescaped unescapePortable(const uint8_t* p, const uint8_t* end, uint8_t* out, size_t room,
                                         bool pending);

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

namespace byte_scan_detail {

// The run-at-a-time forms, on top of a copy that stops at the next flag or escape: the whole of the
// portable versions, and the tails of the block versions. copyRun(p, end, out) copies the bytes
// before the next flag or escape, for which `out` has room, and returns that byte's position.
template <class CopyRun>
uint8_t* escapeByRuns(const uint8_t* p, const uint8_t* end, uint8_t* out, CopyRun copyRun) {
  // Room is never short: with i bytes done at most 2i are written, and the copy writes at most the
  // end - p bytes left.
  for (;;) {
    const uint8_t* hit = copyRun(p, end, out);
    out += hit - p;
    if (hit == end) return out;
    out[0] = kStuffEscape;
    out[1] = *hit ^ kStuffXor;
    out += 2;
    p = hit + 1;
  }
}

// copyRun(p, end, out, room) returns the next flag or escape's position, having copied the bytes
// before it when they fit in `room`.
// Inlined, so that a block version's result is not built from a copy of this one (which stalls the
// load of the copy behind the stores of its fields).
template <class CopyRun>
[[gnu::always_inline]] inline Unescaped unescapeByRuns(const uint8_t* p, const uint8_t* end, uint8_t* out, size_t room, bool pending,
                         CopyRun copyRun) {
  size_t written = 0;
  for (;;) {
    if (pending) {
      if (p == end || *p == kStuffFlag || written == room) break;
      out[written++] = *p++ ^ kStuffXor;
      pending = false;
    }
    const uint8_t* hit = copyRun(p, end, out + written, room - written);
    const auto run = static_cast<size_t>(hit - p);
    if (run > room - written) {  // nothing copied: take what fits and stop at the first byte that does not
      const size_t fits = room - written;
      std::memcpy(out + written, p, fits);
      return {p + fits, room, false};
    }
    written += run;
    p = hit;
    if (p == end || *p == kStuffFlag) break;
    pending = true;  // an escape
    ++p;
  }
  return {p, written, pending};
}

#if defined(__SSE2__)
// A block is rewritten in place of the plain copy by reloading the input just after each hit, a full
// block each time, so hits are handled in the loop only while a block and another one after it are
// left; the rest goes through the run-at-a-time forms.
inline constexpr size_t kBlockLookahead = 32;

// The last few bytes one at a time: cheaper than a scan and a copy call for what is left of a block.
inline const uint8_t* copyShortRun(const uint8_t* p, const uint8_t* end, uint8_t* out) {
  for (; p < end && *p != kStuffFlag && *p != kStuffEscape; ++p) *out++ = *p;
  return p;
}

// The byte XOR 0x20 in the first lane only.
inline __m128i firstByteFlip() { return _mm_cvtsi32_si128(kStuffXor); }

// Sixteen bytes per step; a block that holds escapes is rewritten in the loop, so a call returns
// only at a flag, the room's end or the input's end.
inline Unescaped unescapeSse2(const uint8_t* p, const uint8_t* end, uint8_t* out, size_t room, bool pending) {
  size_t written = 0;
  if (pending) {
    if (p == end || *p == kStuffFlag || room == 0) return {p, 0, true};
    out[written++] = *p++ ^ kStuffXor;
  }
  const __m128i flag = _mm_set1_epi8(static_cast<char>(kStuffFlag));
  const __m128i escape = _mm_set1_epi8(static_cast<char>(kStuffEscape));
  const __m128i flip = firstByteFlip();
  // Fewer bytes are written than read, so a bound on the input read bounds the room used as well.
  const auto reach = std::min(static_cast<size_t>(end - p), room - written);
  const uint8_t* const blocksEnd = p + (reach >= 16 ? reach - 16 + 1 : 0);
  const uint8_t* const hitsEnd = p + (reach >= kBlockLookahead ? reach - kBlockLookahead + 1 : 0);
  while (p < blocksEnd) {
    const __m128i x = load16(p);
    uint8_t* const o = out + written;
    store16(o, x);
    const auto flags = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, flag)));
    const auto escapes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, escape)));
    if ((flags | escapes) == 0) {
      p += 16;
      written += 16;
      continue;
    }
    if (p >= hitsEnd) break;
    // The block ends at its first flag; an escape right before it stops the copy below, still pending.
    unsigned bits = flags ? escapes & ((flags & (0u - flags)) - 1) : escapes;
    unsigned removed = 0;  // escapes dropped so far: byte i of the block belongs at o + i - removed
    unsigned taken = 16;   // one more when the block's last byte is an escape, whose partner comes next
    while (bits) {
      const auto i = static_cast<unsigned>(std::countr_zero(bits));
      if (p[i + 1] == kStuffFlag) return {p + i + 1, written + i - removed, true};
      // Everything from the partner on moves one place down, the partner unstuffed.
      store16(o + i - removed, _mm_xor_si128(load16(p + i + 1), flip));
      ++removed;
      // A branch rather than a data dependence keeps the loads of the next blocks going early.
      if (__builtin_expect(i == 15, 0)) taken = 17;
      bits &= ~(3u << i);  // a partner that happens to be 0x7D is no escape of its own
    }
    if (flags) {
      const auto at = static_cast<unsigned>(std::countr_zero(flags));
      return {p + at, written + at - removed, false};
    }
    p += taken;
    written += taken - removed;
  }
  Unescaped rest = unescapeByRuns(p, end, out + written, room - written, false,
                                         [](const uint8_t* q, const uint8_t* e, uint8_t* w, size_t r) {
                                           if (e - q < 16 && static_cast<size_t>(e - q) <= r) return copyShortRun(q, e, w);
                                           return copyUntilByteOf(q, e, w, r, kStuffFlag, kStuffEscape);
                                         });
  rest.written += written;
  return rest;
}

// The same sixteen bytes per step for escaping: a block with hits is rewritten in the loop.
inline uint8_t* escapeSse2(const uint8_t* p, const uint8_t* end, uint8_t* out) {
  const Matcher<false> m(kStuffFlag, kStuffEscape, 0);
  const __m128i flip = firstByteFlip();
  // Room: 2 * (end - p) is left, at least 32 for a plain block; a block with hits writes at most 47
  // bytes (its 16, an escape per hit, and the last reload's 15 beyond them), so it needs 64.
  while (end - p >= 16) {
    const __m128i x = load16(p);
    store16(out, x);
    unsigned bits = m.mask(x);
    if (bits == 0) {
      p += 16;
      out += 16;
      continue;
    }
    if (static_cast<size_t>(end - p) < kBlockLookahead) break;
    uint8_t* o = out;  // byte i of the block belongs at o + i, one place further per escape before it
    do {
      const auto i = static_cast<unsigned>(std::countr_zero(bits));
      o[i] = kStuffEscape;
      ++o;
      store16(o + i, _mm_xor_si128(load16(p + i), flip));
      bits &= bits - 1;
    } while (bits);
    out = o + 16;
    p += 16;
  }
  return escapeByRuns(p, end, out, [](const uint8_t* q, const uint8_t* e, uint8_t* w) {
    return e - q < 16 ? copyShortRun(q, e, w) : copyUntilSse2(q, e, w, kStuffFlag, kStuffEscape);
  });
}
#endif

}  // namespace byte_scan_detail

// Writes [p, end) to `out` with every flag and escape byte stuffed, and returns the end of what it
// wrote. `out` has room for 2 * (end - p) bytes, does not overlap the input, and may have any of
// those bytes overwritten beyond the ones written.
[[nodiscard]] inline uint8_t* escapeCopy(const uint8_t* p, const uint8_t* end, uint8_t* out) {
#if defined(__SSE2__)
  return byte_scan_detail::escapeSse2(p, end, out);
#else
  return byte_scan_detail::escapePortable(p, end, out);
#endif
}

// Unstuffs from `p` into `out` (`room` bytes, any of which may be overwritten, not overlapping the
// input) until a flag, the end of the input, or a byte that no longer fits. `pending` says that the
// previous input ended on a 0x7D, whose partner is then the first byte here. A flag right after a
// 0x7D stops the copy at that flag with the escape still pending, so the caller decides what a
// broken pair means to it.
[[nodiscard]] inline Unescaped unescapeCopy(const uint8_t* p, const uint8_t* end, uint8_t* out, size_t room,
                                            bool pending) {
#if defined(__SSE2__)
  return byte_scan_detail::unescapeSse2(p, end, out, room, pending);
#else
  return byte_scan_detail::unescapePortable(p, end, out, room, pending);
#endif
}
