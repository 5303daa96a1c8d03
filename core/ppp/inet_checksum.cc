#include "core/ppp/inet_checksum.h"

#include <array>
#include <bit>
#include <cstring>

namespace ppp {
namespace inet_checksum_internal {

namespace {

// The sums below take words in the machine's byte order and add them as plain integers, every
// carry kept. The ones' complement sum cares about neither: 2^16 is 1 modulo 0xFFFF, so 32- and
// 64-bit words sum to what their 16-bit halves do, and swapping the bytes of every word swaps those
// of the result, which is undone once at the end. Such a sum is 0 only when every byte is, and the
// fold keeps that apart from 0xFFFF, the other zero.

// Up to three bytes after the last whole 4-byte word: a 16-bit word, then an odd byte padded with zero.
uint64_t sumRest(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, sizeof w);
    sum += w;
  }
  return sum;
}

// 32-bit words go into a 64-bit sum directly: short inputs, and what the wider loops leave.
uint64_t sumWords32(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
  }
  return sum + sumRest(p, n);
}

uint64_t sumPortable(const uint8_t* p, size_t n) {
  // 64-bit words with their carries counted apart (2^64 is 1 modulo 0xFFFF).
  uint64_t wide = 0;
  uint64_t carries = 0;
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    for (const uint64_t v : w) {
      wide += v;
      carries += wide < v;
    }
  }
  return (wide >> 32) + (wide & 0xFFFFFFFF) + carries + sumWords32(p, n);
}

// Adds with the carry out of bit 63 brought back in: the sum stays right modulo 0xFFFF (which
// divides 2^64 - 1) and does not turn 0 unless both were.
uint64_t addEndAround(uint64_t a, uint64_t b) {
  const uint64_t s = a + b;
  return s + (s < b);
}

// The folded sum as the network's 16-bit word, in [1, 0xFFFF] unless every byte was 0.
uint16_t networkSum(uint64_t native) {
  // Four steps bring any 64-bit value below 0x10000: < 2^33, < 0x30000, <= 0x10001, <= 0xFFFF.
  native = (native >> 32) + (native & 0xFFFFFFFF);
  native = (native >> 16) + (native & 0xFFFF);
  native = (native >> 16) + (native & 0xFFFF);
  native = (native >> 16) + (native & 0xFFFF);
  auto folded = static_cast<uint16_t>(native);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  return folded;
}

#if defined(__x86_64__)

using Vec128 = uint64_t __attribute__((vector_size(16)));
using Vec256 = uint64_t __attribute__((vector_size(32)));

// 32 zero bytes, then 32 of 0xFF: loaded at the right offset, a mask that keeps a vector's last bytes.
constexpr std::array<uint8_t, 64> kKeepLast = [] {
  std::array<uint8_t, 64> a{};
  for (size_t i = 32; i < a.size(); ++i) a[i] = 0xFF;
  return a;
}();

// n >= sizeof(Vec). Each 64-bit lane keeps two sums: of the words whole, wrapping, and of their upper
// 32 bits. The lower halves' sum is the first less the second shifted up: exact while it stays below
// 2^64, which the callers' pieces ensure. A shift and two additions a vector, and no shuffles.
template <class Vec>
[[gnu::always_inline]] inline uint64_t vectorSum(const uint8_t* p, size_t n) {
  constexpr size_t kWidth = sizeof(Vec);
  Vec whole0{}, whole1{}, whole2{}, whole3{}, high0{}, high1{}, high2{}, high3{};
  Vec v0, v1, v2, v3;
  // Four pairs of sums, so that additions do not wait on each other.
  for (; n >= 4 * kWidth; p += 4 * kWidth, n -= 4 * kWidth) {
    std::memcpy(&v0, p, kWidth);
    std::memcpy(&v1, p + kWidth, kWidth);
    std::memcpy(&v2, p + 2 * kWidth, kWidth);
    std::memcpy(&v3, p + 3 * kWidth, kWidth);
#if !defined(__clang__)
    // Each vector is used twice: GCC would load it again for the second use, where the loads are
    // what limits the loop. Clang loads it once anyway (and checks the register class against the
    // template's own target, where a 32-byte vector does not fit).
    asm("" : "+x"(v0), "+x"(v1), "+x"(v2), "+x"(v3));
#endif
    whole0 += v0;
    high0 += v0 >> 32;
    whole1 += v1;
    high1 += v1 >> 32;
    whole2 += v2;
    high2 += v2 >> 32;
    whole3 += v3;
    high3 += v3 >> 32;
  }
  for (; n >= kWidth; p += kWidth, n -= kWidth) {
    std::memcpy(&v0, p, kWidth);
    whole0 += v0;
    high0 += v0 >> 32;
  }
  // The even part of the rest: the vector that ends with it, with the bytes summed already masked
  // off. It starts an even number of bytes on, so its words line up with the input's, and it reads
  // nothing outside the input.
  if (const size_t even = n & ~size_t{1}; even != 0) {
    Vec keep;
    std::memcpy(&keep, kKeepLast.data() + 32 - kWidth + even, kWidth);
    std::memcpy(&v1, p + even - kWidth, kWidth);
    v1 &= keep;
    whole1 += v1;
    high1 += v1 >> 32;
  }
  const Vec whole = (whole0 + whole1) + (whole2 + whole3);
  const Vec high = (high0 + high1) + (high2 + high3);
  const Vec words = whole - (high << 32) + high;
  uint64_t sum = 0;
  for (size_t i = 0; i < kWidth / sizeof(uint64_t); ++i) sum += words[i];
  return n & 1 ? sum + sumRest(p + n - 1, 1) : sum;
}

uint64_t sumSse2(const uint8_t* p, size_t n) { return n < 16 ? sumWords32(p, n) : vectorSum<Vec128>(p, n); }

__attribute__((target("avx2"))) uint64_t sumAvx2(const uint8_t* p, size_t n) {
  return n < 32 ? sumSse2(p, n) : vectorSum<Vec256>(p, n);
}

bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

#endif

// Longer inputs than any packet are summed in pieces, far within what the vector sums keep exact.
constexpr size_t kPiece = size_t{1} << 16;

template <uint64_t (*Sum)(const uint8_t*, size_t)>
uint64_t addWith(uint64_t sum, const uint8_t* p, size_t n) {
  uint64_t native = 0;
  for (; n > kPiece; p += kPiece, n -= kPiece) [[unlikely]]
    native = addEndAround(native, Sum(p, kPiece));
  return sum + networkSum(addEndAround(native, Sum(p, n)));
}

// Headers and pseudo-headers: too short for vectors to pay.
constexpr size_t kVectorMin = 32;

}  // namespace

bool kernelSupported(Kernel k) {
  switch (k) {
    case Kernel::Portable:
      return true;
#if defined(__x86_64__)
    case Kernel::Sse2:
      return true;
    case Kernel::Avx2:
      return hasAvx2();
#else
    case Kernel::Sse2:
    case Kernel::Avx2:
      return false;
#endif
  }
  return false;
}

uint64_t addChecksumBytesWith(Kernel k, uint64_t sum, const uint8_t* p, size_t n) {
  switch (k) {
#if defined(__x86_64__)
    case Kernel::Sse2:
      return addWith<sumSse2>(sum, p, n);
    case Kernel::Avx2:
      return addWith<sumAvx2>(sum, p, n);
#endif
    default:
      return addWith<sumPortable>(sum, p, n);
  }
}

}  // namespace inet_checksum_internal

uint64_t addChecksumBytes(uint64_t sum, const uint8_t* p, size_t n) {
  using namespace inet_checksum_internal;
  if (n < kVectorMin) return sum + networkSum(sumWords32(p, n));
#if defined(__x86_64__)
  static const bool avx2 = hasAvx2();  // decided once, not for every packet
  return avx2 ? addWith<sumAvx2>(sum, p, n) : addWith<sumSse2>(sum, p, n);
#else
  return addWith<sumPortable>(sum, p, n);
#endif
}

uint16_t finishChecksum(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace ppp
