#include "core/base/byte_scan.h"

#include <cstring>

namespace byte_scan_detail {

const uint8_t* findPortable(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t below) {
  // For a word w, (w - 0x0101..) & ~w & 0x8080.. marks its zero bytes, and with the multiple of n in
  // place of 0x0101.. its bytes below n (for n up to 0x80). Borrows may mark bytes next to a real
  // match as well, so the marks only tell which word to look at bytewise; that word holds a match.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  if (below > 0x80) return findBytewise(p, end, a, b, below);
  const uint64_t wordA = kOnes * a;
  const uint64_t wordB = kOnes * b;
  const uint64_t wordBelow = kOnes * below;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const uint64_t xa = w ^ wordA;
    const uint64_t xb = w ^ wordB;
    const uint64_t marks = ((xa - kOnes) & ~xa) | ((xb - kOnes) & ~xb) | ((w - wordBelow) & ~w);
    if (marks & kHighs) return findBytewise(p, p + 8, a, b, below);
    p += 8;
  }
  return findBytewise(p, end, a, b, below);
}

namespace {

const uint8_t* copyRunPortable(const uint8_t* p, const uint8_t* end, uint8_t* out, size_t room) {
  const uint8_t* hit = findPortable(p, end, kStuffFlag, kStuffEscape, 0);
  if (static_cast<size_t>(hit - p) <= room) std::memcpy(out, p, static_cast<size_t>(hit - p));
  return hit;
}

}  // namespace

uint8_t* escapePortable(const uint8_t* p, const uint8_t* end, uint8_t* out) {
  return escapeByRuns(p, end, out, [](const uint8_t* q, const uint8_t* e, uint8_t* o) {
    return copyRunPortable(q, e, o, static_cast<size_t>(e - q));
  });
}

Unescaped unescapePortable(const uint8_t* p, const uint8_t* end, uint8_t* out, size_t room, bool pending) {
  return unescapeByRuns(p, end, out, room, pending, copyRunPortable);
}

}  // namespace byte_scan_detail
