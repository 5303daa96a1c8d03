#include "core/ppp/fcs16.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace ppp {
namespace fcs16_internal {

uint16_t fcs16Table(uint16_t fcs, std::span<const uint8_t> data) {
  const auto& t = kTables;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= kStride) {
    const unsigned x = fcs ^ (p[0] | p[1] << 8);
    fcs = static_cast<uint16_t>(t[15][x & 0xFF] ^ t[14][x >> 8] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^
                                t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^
                                t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]]);
    p += kStride;
    n -= kStride;
  }
  if (n < 2) return n ? fcs16Update(fcs, *p) : fcs;
  // A shorter rest the same way, byte j advanced through the n-1-j bytes after it: independent
  // lookups again rather than a chain of up to fifteen.
  const unsigned x = fcs ^ (p[0] | p[1] << 8);
  unsigned r = t[n - 1][x & 0xFF] ^ t[n - 2][x >> 8];
  for (size_t j = 2; j < n; ++j) r ^= t[n - 1 - j][p[j]];
  return static_cast<uint16_t>(r);
}

#if defined(__x86_64__)

namespace {

// Polynomials over GF(2) in the usual order (bit d holds the coefficient of x^d), for deriving the
// constants. P(x) = x^16 + x^12 + x^5 + 1; 0x8408 is P without x^16, bit-reversed.
constexpr uint32_t kPoly = 0x11021;

constexpr uint16_t xPowModP(unsigned k) {
  uint32_t r = 1;
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= kPoly;
  }
  return static_cast<uint16_t>(r);
}

// floor(x^80 / P) has degree 64; this is its part below x^64 (the x^64 term is added by hand).
constexpr uint64_t barrettMuLow() {
  uint64_t q = 0;
  uint32_t window = 0x10000;  // the dividend x^80, seen from the quotient bit for x^64
  for (int i = 64; i >= 0; --i) {
    if (window & 0x10000) {
      if (i < 64) q |= uint64_t{1} << i;
      window ^= kPoly;
    }
    window <<= 1;
  }
  return q;
}

// The CRC is reflected: the first bit of the data is its highest power of x. A 64-bit lane loaded
// from memory therefore holds a polynomial of degree < 64 with bit i for x^(63-i), and constants are
// stored the same way.
constexpr uint64_t rev64(uint64_t poly) {
  uint64_t r = 0;
  for (int d = 0; d < 64; ++d)
    if ((poly >> d) & 1) r |= uint64_t{1} << (63 - d);
  return r;
}

// A carry-less product of two such lanes comes out as a 128-bit value with bit i for x^(126-i): one
// power short of the x^(127-i) a 128-bit block uses. Every constant makes up for it with one power
// of x less. Folding a 128-bit block A = Ahi·x^64 + Alo forward over D bits of data replaces
// A·x^D by Ahi·(x^(D+64) mod P) + Alo·(x^D mod P), which keeps it congruent modulo P and below 80
// bits, so that the next block can be xored in.
struct FoldConstants {
  uint64_t hi;  // multiplies the lane with the earlier bits, Ahi: x^(D+63) mod P
  uint64_t lo;  // multiplies Alo: x^(D-1) mod P
};
constexpr FoldConstants foldOver(unsigned bits) { return {rev64(xPowModP(bits + 63)), rev64(xPowModP(bits - 1))}; }
constexpr FoldConstants kFold128 = foldOver(128);  // the next block
constexpr FoldConstants kFold512 = foldOver(512);  // four blocks on, for four lanes of blocks at once
// The 256-bit code keeps two blocks per register and four registers, eight lanes of blocks: the main
// loop folds each 1024 bits on, and the four registers meet in one step, 768, 512 and 256 bits on.
constexpr FoldConstants kFold256 = foldOver(256);
constexpr FoldConstants kFold768 = foldOver(768);
constexpr unsigned kLongestFold = 1024;
constexpr FoldConstants kFold1024 = foldOver(kLongestFold);
// The final step turns A into A·x^16 (the CRC of those 128 bits): Ahi·(x^80 mod P) + Alo·x^16, an
// 80-bit value V, then V mod P by Barrett reduction with floor(x^80 / P).
constexpr uint64_t kX80 = rev64(xPowModP(79));
constexpr uint64_t kMu = rev64(barrettMuLow());
constexpr uint64_t kP = rev64(kPoly);

// Checks of the derivation against the byte tables, which come from 0x8408 alone: byte 0x01 is x^7
// and its table entry is x^(7+16) mod P, bit-reversed; kTables[k] adds k zero bytes, 8k powers.
constexpr uint16_t rev16(uint16_t v) { return static_cast<uint16_t>(rev64(v) >> 48); }
constexpr bool powersMatchTables() {
  for (unsigned k = 0; k < kStride; ++k)
    if (rev16(xPowModP(23 + 8 * k)) != kTables[k][0x01]) return false;
  return true;
}
static_assert(powersMatchTables());
// Beyond the tables' sixteen bytes, a byte at a time (each zero byte is x^8 more), up to the highest
// power the fold constants use, x^(bits+63) of the longest fold.
constexpr bool powersMatchByteSteps(unsigned highest) {
  uint16_t step = kTables[0][0x01];
  for (unsigned k = 23; k <= highest + 8; k += 8, step = fcs16Update(step, 0))
    if (rev16(xPowModP(k)) != step) return false;
  return true;
}
static_assert(powersMatchByteSteps(kLongestFold + 63));
// And x^80 = floor(x^80 / P)·P + r with deg r < 16.
constexpr bool barrettQuotientIsExact() {
  const unsigned __int128 mu = (static_cast<unsigned __int128>(1) << 64) | barrettMuLow();
  unsigned __int128 product = 0;
  for (int d = 0; d < 17; ++d)
    if ((kPoly >> d) & 1) product ^= mu << d;
  return (product ^ (static_cast<unsigned __int128>(1) << 80)) < 0x10000;
}
static_assert(barrettQuotientIsExact());

#define CV_CLMUL __attribute__((target("pclmul,sse4.1")))

CV_CLMUL inline __m128i constants(FoldConstants k) {
  return _mm_set_epi64x(static_cast<long long>(k.lo), static_cast<long long>(k.hi));
}

CV_CLMUL inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

CV_CLMUL inline __m128i foldInto(__m128i acc, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)), next);
}

CV_CLMUL inline __m128i clmulLow(uint64_t x, uint64_t y) {
  return _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_cvtsi64_si128(static_cast<long long>(y)), 0);
}

CV_CLMUL inline uint16_t reduce(__m128i a) {
  // V = Ahi·x^80 + Alo·x^16: bits 48..127, with Alo moved down 16 bits.
  const __m128i v = _mm_xor_si128(clmulLow(static_cast<uint64_t>(_mm_cvtsi128_si64(a)), kX80),
                                  _mm_slli_si128(_mm_srli_si128(a, 8), 6));
  const auto vHigh = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(v, 6)));  // V div x^16
  const auto vLow = static_cast<uint16_t>(_mm_extract_epi16(v, 7));                    // V mod x^16
  // q = floor(V / P) = floor(vHigh·floor(x^80 / P) / x^64); the product's lane is one power short.
  const uint64_t q = (static_cast<uint64_t>(_mm_cvtsi128_si64(clmulLow(vHigh, kMu))) << 1) ^ vHigh;
  // V mod P = (V + q·P) mod x^16, whose bits sit at 111..126 of the product.
  const auto qp = static_cast<uint64_t>(_mm_extract_epi64(clmulLow(q, kP), 1));
  return static_cast<uint16_t>(vLow ^ (qp >> 47));
}

#define CV_CLMUL256 __attribute__((target("avx2,pclmul,vpclmulqdq")))

CV_CLMUL256 inline __m256i constants256(FoldConstants k) { return _mm256_broadcastsi128_si256(constants(k)); }

CV_CLMUL256 inline __m256i load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

CV_CLMUL256 inline __m256i foldOnly(__m256i acc, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(acc, k, 0x00), _mm256_clmulepi64_epi128(acc, k, 0x11));
}

CV_CLMUL256 inline __m256i foldInto(__m256i acc, __m256i k, __m256i next) {
  return _mm256_xor_si256(foldOnly(acc, k), next);
}

}  // namespace

CV_CLMUL uint16_t fcs16Clmul(uint16_t fcs, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (n < 16) return fcs16Table(fcs, data);
  // The running CRC enters as the first sixteen bits of data.
  __m128i a = _mm_xor_si128(load(p), _mm_cvtsi32_si128(fcs));
  p += 16;
  n -= 16;
  const __m128i k128 = constants(kFold128);
  if (n >= 48) {
    // Four independent lanes hide the multiplier's latency.
    __m128i b = load(p), c = load(p + 16), d = load(p + 32);
    p += 48;
    n -= 48;
    const __m128i k512 = constants(kFold512);
    for (; n >= 64; p += 64, n -= 64) {
      a = foldInto(a, k512, load(p));
      b = foldInto(b, k512, load(p + 16));
      c = foldInto(c, k512, load(p + 32));
      d = foldInto(d, k512, load(p + 48));
    }
    a = foldInto(foldInto(foldInto(a, k128, b), k128, c), k128, d);
  }
  for (; n >= 16; p += 16, n -= 16) a = foldInto(a, k128, load(p));
  return fcs16Table(reduce(a), {p, n});
}

CV_CLMUL256 uint16_t fcs16Clmul256(uint16_t fcs, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (n < kClmul256MinLength) return fcs16Clmul(fcs, data);
  // Eight lanes of blocks, 128 bytes a step, keep the multiplier busy; the running CRC enters as the
  // first sixteen bits of data.
  __m256i a = _mm256_xor_si256(load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(fcs)));
  __m256i b = load256(p + 32), c = load256(p + 64), d = load256(p + 96);
  p += 128;
  n -= 128;
  const __m256i k1024 = constants256(kFold1024);
  for (; n >= 128; p += 128, n -= 128) {
    a = foldInto(a, k1024, load256(p));
    b = foldInto(b, k1024, load256(p + 32));
    c = foldInto(c, k1024, load256(p + 64));
    d = foldInto(d, k1024, load256(p + 96));
  }
  // The registers meet in one step rather than a chain of three.
  const __m256i k256 = constants256(kFold256);
  a = _mm256_xor_si256(_mm256_xor_si256(foldOnly(a, constants256(kFold768)), foldOnly(b, constants256(kFold512))),
                       foldInto(c, k256, d));
  for (; n >= 32; p += 32, n -= 32) a = foldInto(a, k256, load256(p));
  // Its two blocks to one, and on with the 128-bit code for what is left.
  __m128i x = foldInto(_mm256_castsi256_si128(a), constants(kFold128), _mm256_extracti128_si256(a, 1));
  if (n >= 16) {
    x = foldInto(x, constants(kFold128), load(p));
    p += 16;
    n -= 16;
  }
  return fcs16Table(reduce(x), {p, n});
}

bool clmulSupported() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }

bool clmul256Supported() {
  if (!clmulSupported() || !__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("vpclmulqdq")) return false;
  // The CPU having the instructions is not enough: the OS must save and restore the upper halves of
  // the ymm registers (OSXSAVE set, and XCR0 enabling both SSE and AVX state).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
  uint32_t xcr0Low = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  constexpr uint32_t kSseAndAvxState = (1u << 1) | (1u << 2);  // XCR0: xmm state, upper ymm halves
  return (xcr0Low & kSseAndAvxState) == kSseAndAvxState;
}

#undef CV_CLMUL256
#undef CV_CLMUL

#else

uint16_t fcs16Clmul(uint16_t fcs, std::span<const uint8_t> data) { return fcs16Table(fcs, data); }
uint16_t fcs16Clmul256(uint16_t fcs, std::span<const uint8_t> data) { return fcs16Table(fcs, data); }
bool clmulSupported() { return false; }
bool clmul256Supported() { return false; }

#endif

Fcs16Function fastestImplementation() {
  if (!clmulSupported()) return fcs16Table;
  std::array<uint8_t, 1500> frame{};
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 131 + 7);
  struct Candidate {
    Fcs16Function run;
    std::chrono::steady_clock::duration best = std::chrono::steady_clock::duration::max();
  };
  // Ties go to the earlier, simpler candidate.
  std::array<Candidate, 3> candidates{{{fcs16Table}, {fcs16Clmul}, {clmul256Supported() ? fcs16Clmul256 : nullptr}}};
  volatile uint16_t sink = 0;
  // The trials take turns, and each candidate keeps its best: a run that was preempted or met a cold
  // cache only loses, and so does the first use of the 256-bit units, which some CPUs power up slowly.
  for (int trial = 0; trial < 8; ++trial) {
    for (auto& c : candidates) {
      if (!c.run) continue;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 4; ++i) sink = c.run(sink, frame);
      c.best = std::min(c.best, std::chrono::steady_clock::now() - start);
    }
  }
  return std::min_element(candidates.begin(), candidates.end(),
                          [](const Candidate& x, const Candidate& y) { return x.best < y.best; })
      ->run;
}

}  // namespace fcs16_internal

uint16_t fcs16(uint16_t fcs, std::span<const uint8_t> data) {
  using namespace fcs16_internal;
  static const Fcs16Function fastest = fastestImplementation();  // decided once, not for every frame
  return data.size() >= kClmulMinLength ? fastest(fcs, data) : fcs16Table(fcs, data);
}

}  // namespace ppp
