#include "core/ppp/inet_checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/support/guarded_pages.h"

namespace {

namespace ic = ppp::inet_checksum_internal;

// RFC 1071 the plain way: big-endian 16-bit words, an odd last byte padded, folded until it fits.
uint64_t reference(uint64_t start, const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint64_t>(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += static_cast<uint64_t>(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return start + sum;
}

struct Impl {
  const char* name;
  ic::Kernel kernel;
  bool dispatched;  // addChecksumBytes itself, with the kernel it picks on this CPU
};
constexpr Impl kImpls[] = {
    {"default", ic::Kernel::Portable, true},
    {"portable", ic::Kernel::Portable, false},
    {"sse2", ic::Kernel::Sse2, false},
    {"avx2", ic::Kernel::Avx2, false},
};

uint64_t run(const Impl& impl, uint64_t start, const uint8_t* p, size_t n) {
  return impl.dispatched ? ppp::addChecksumBytes(start, p, n) : ic::addChecksumBytesWith(impl.kernel, start, p, n);
}

bool usable(const Impl& impl) { return impl.dispatched || ic::kernelSupported(impl.kernel); }

// Short ones (headers, and every vector tail), around link-sized segments, and the longest packets.
std::vector<size_t> lengths() {
  std::vector<size_t> l;
  for (size_t n = 0; n <= 300; ++n) l.push_back(n);
  for (size_t n = 1400; n <= 1500; ++n) l.push_back(n);
  l.push_back(4096);
  l.push_back(65535);
  return l;
}

// Any running sum is only added to; the large one shows that nothing is folded into it.
constexpr uint64_t kStarts[] = {0, 1, 0xFFFF, 0x123456789ULL};

struct Fill {
  const char* name;
  int byte;  // -1: random
};
// All 0xFF carries out of every word; all 0x00 must stay 0 rather than become 0xFFFF.
constexpr Fill kFills[] = {{"random", -1}, {"all 0xFF", 0xFF}, {"all 0x00", 0x00}};

TEST(InetChecksum, EveryWayAgreesWithAPlainWordSum) {
  constexpr size_t kMaxOffset = 31;
  const std::vector<size_t> ns = lengths();
  std::vector<uint8_t> buffer(65535 + kMaxOffset);
  std::mt19937 rng(7);
  for (const Fill& fill : kFills) {
    SCOPED_TRACE(fill.name);
    for (auto& b : buffer) b = static_cast<uint8_t>(fill.byte < 0 ? rng() : static_cast<unsigned>(fill.byte));
    for (size_t offset = 0; offset <= kMaxOffset; ++offset) {
      for (size_t i = 0; i < ns.size(); ++i) {
        const size_t n = ns[i];
        const uint8_t* p = buffer.data() + offset;
        const uint64_t start = kStarts[(i + offset) % std::size(kStarts)];
        const uint64_t want = reference(start, p, n);
        for (const Impl& impl : kImpls) {
          if (!usable(impl)) continue;
          const uint64_t got = run(impl, start, p, n);
          if (got != want) {
            ADD_FAILURE() << impl.name << ": length " << n << " offset " << offset << " start " << start
                          << ": want " << want << ", got " << got;
            return;
          }
        }
      }
    }
  }
}

TEST(InetChecksum, LargeSumsFoldAllTheWay) {
  // 65537 words of 0xFFFFFFFF and one of 0x00010000: taken as 32-bit words, as the vector sums take
  // them, they add up to 0x1'0000'FFFF'FFFF, whose fold to 16 bits needs every step there is.
  std::vector<uint8_t> buffer(65538 * 4, 0xFF);
  const uint8_t last[4] = {0x00, 0x00, 0x01, 0x00};
  std::memcpy(&buffer[buffer.size() - 4], last, 4);
  const uint64_t want = reference(0, buffer.data(), buffer.size());
  for (const Impl& impl : kImpls) {
    if (!usable(impl)) continue;
    EXPECT_EQ(run(impl, 0, buffer.data(), buffer.size()), want) << impl.name;
  }
}

TEST(InetChecksum, ReadsNothingOutsideTheBuffer) {
  cvtest::GuardedPages pages(17);
  ASSERT_TRUE(pages.ok());
  std::mt19937 rng(11);
  for (uint8_t* b = pages.first(); b != pages.end(); ++b) *b = static_cast<uint8_t>(rng());
  std::vector<size_t> ns;
  for (size_t n = 0; n <= 160; ++n) ns.push_back(n);
  for (size_t n : {1499, 1500, 65535}) ns.push_back(n);
  for (const Impl& impl : kImpls) {
    if (!usable(impl)) continue;
    SCOPED_TRACE(impl.name);
    for (const size_t n : ns) {
      // Against the end guard, then against the start guard.
      for (const uint8_t* p : {pages.end() - n, pages.first()})
        ASSERT_EQ(run(impl, 0, p, n), reference(0, p, n)) << "length " << n;
    }
  }
}

}  // namespace
