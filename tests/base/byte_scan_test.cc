#include "core/base/byte_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/support/guarded_pages.h"

namespace {

using Finder = const uint8_t* (*)(const uint8_t*, const uint8_t*, uint8_t, uint8_t, uint8_t);

const uint8_t* findFast(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b, uint8_t below) {
  return findByteOf(p, end, a, b, below);
}

struct Impl {
  const char* name;
  Finder find;
};
constexpr Impl kImpls[] = {{"default", findFast}, {"portable", byte_scan_detail::findPortable}};

size_t reference(const uint8_t* p, size_t n, uint8_t a, uint8_t b, uint8_t below) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == a || p[i] == b || p[i] < below) return i;
  }
  return n;
}

// A byte to find among fillers that must be passed over. The fillers sit next to what matches (one
// above a value or the bound, the bound itself, high bytes), where a word test's borrows misfire.
struct Kind {
  const char* name;
  uint8_t a, b, below;
  uint8_t hit;
  uint8_t filler;
};
constexpr Kind kKinds[] = {
    {"first value", 0x7E, 0x7D, 0, 0x7E, 0x7F},
    {"second value", 0x7E, 0x7D, 0, 0x7D, 0x7C},
    {"zero as a value", 0x00, 0x7D, 0, 0x00, 0x01},
    {"values with a bound", 0x7E, 0x7D, 0x20, 0x7D, 0x20},
    {"below the bound", 0x7E, 0x7D, 0x20, 0x1F, 0x20},
    {"zero below the bound", 0x7E, 0x7D, 0x20, 0x00, 0xFF},
    {"bound of one", 0x7E, 0x7D, 1, 0x00, 0x01},
    {"bound of 0x80", 0x7E, 0x7D, 0x80, 0x7F, 0x80},
    {"bound above 0x80", 0x7E, 0x7D, 0xF0, 0xEF, 0xF0},
    {"both values equal", 0xFF, 0xFF, 0, 0xFF, 0xFE},
};

// Each length is tried at every position of the match and with none, in a heap buffer of exactly
// that size so that AddressSanitizer sees a read past either end.
void checkAllPositions(const Impl& impl, const Kind& k, size_t length, size_t offset) {
  auto storage = std::make_unique<uint8_t[]>(offset + length);
  uint8_t* p = storage.get() + offset;
  std::memset(storage.get(), k.hit, offset);  // a match just before the start must not count
  std::memset(p, k.filler, length);
  EXPECT_EQ(impl.find(p, p + length, k.a, k.b, k.below), p + length) << "no match, length " << length;
  for (size_t at = 0; at < length; ++at) {
    p[at] = k.hit;
    const uint8_t* got = impl.find(p, p + length, k.a, k.b, k.below);
    p[at] = k.filler;
    if (got != p + at) {
      ADD_FAILURE() << "length " << length << " offset " << offset << ": match at " << at << ", found at "
                    << (got - p);
      return;
    }
  }
}

TEST(ByteScan, FindsEachKindAtEveryPositionLengthAndAlignment) {
  for (const auto& impl : kImpls) {
    SCOPED_TRACE(impl.name);
    for (const auto& k : kKinds) {
      SCOPED_TRACE(k.name);
      for (size_t offset = 0; offset < 32; ++offset) {
        for (size_t length = 0; length <= 100; ++length) checkAllPositions(impl, k, length, offset);
      }
      for (size_t length : {1000u, 4096u, 4103u}) checkAllPositions(impl, k, length, 3);
    }
  }
}

TEST(ByteScan, CopiesTheBytesBeforeTheMatchWithinTheRoomGiven) {
  for (const auto& k : kKinds) {
    if (k.below != 0) continue;
    SCOPED_TRACE(k.name);
    for (size_t length : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 1000u}) {
      for (size_t offset = 0; offset < 16; ++offset) {
        // Input and output exactly as long as the room promised, so a write or read past them shows.
        auto input = std::make_unique<uint8_t[]>(offset + length);
        uint8_t* p = input.get() + offset;
        // Varied bytes, so that a copy from the wrong place shows (none of these fillers matches).
        for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(k.filler ^ (i % 3 == 0 ? 0x80 : 0));
        for (size_t at = 0; at <= length; ++at) {
          const uint8_t saved = at < length ? p[at] : 0;
          if (at < length) p[at] = k.hit;
          auto out = std::make_unique<uint8_t[]>(length);
          const uint8_t* got = copyUntilByteOf(p, p + length, out.get(), k.a, k.b);
          ASSERT_EQ(got, p + at) << "length " << length << " offset " << offset;
          ASSERT_EQ(std::memcmp(out.get(), p, at), 0) << "length " << length << " offset " << offset;
          // With a room smaller than the input: the run is copied only when it fits, and nothing
          // outside the room is written.
          for (size_t room : {at, at / 2, length / 2}) {
            if (room >= length) continue;
            auto bounded = std::make_unique<uint8_t[]>(room);
            got = copyUntilByteOf(p, p + length, bounded.get(), room, k.a, k.b);
            ASSERT_EQ(got, p + at) << "length " << length << " room " << room;
            if (at <= room) {
              ASSERT_EQ(std::memcmp(bounded.get(), p, at), 0) << "length " << length << " room " << room;
            }
          }
          if (at < length) p[at] = saved;
        }
      }
    }
  }
}

TEST(ByteScan, FirstOfSeveralMatchesAgreesWithAPlainLoop) {
  // Bytes drawn mostly from the neighbourhood of the values and the bound, with several matches per
  // block, scanned from every start to every nearby end.
  constexpr uint8_t kAlphabet[] = {0x00, 0x01, 0x1F, 0x20, 0x21, 0x7C, 0x7D, 0x7E, 0x7F, 0x80, 0xFE, 0xFF};
  std::mt19937 rng(7);
  std::vector<uint8_t> buffer(300);
  for (int round = 0; round < 20; ++round) {
    const size_t spread = round < 10 ? 64 : 4;  // from long clean runs to dense matches
    for (auto& c : buffer) c = rng() % spread == 0 ? kAlphabet[rng() % sizeof kAlphabet] : 0x41;
    for (const auto& impl : kImpls) {
      for (uint8_t below : {0, 0x20}) {
        for (size_t from = 0; from < buffer.size(); from += 3) {
          for (size_t to = from; to <= buffer.size(); to += 7) {
            const uint8_t* p = buffer.data() + from;
            const size_t want = reference(p, to - from, 0x7E, 0x7D, below);
            const uint8_t* got = impl.find(p, buffer.data() + to, 0x7E, 0x7D, below);
            if (got != p + want) {
              ADD_FAILURE() << impl.name << " below " << int{below} << " [" << from << ", " << to << "): want "
                            << want << ", got " << (got - p);
              return;
            }
          }
        }
      }
    }
  }
}

TEST(ByteScan, ReadsNothingOutsideTheBuffer) {
  cvtest::GuardedPages pages;
  ASSERT_TRUE(pages.ok());
  std::memset(pages.first(), 0x41, pages.size());
  for (const auto& impl : kImpls) {
    SCOPED_TRACE(impl.name);
    for (uint8_t below : {0, 0x20}) {
      for (size_t length = 0; length <= 100; ++length) {
        // Against the end guard, then against the start guard.
        for (uint8_t* p : {pages.end() - length, pages.first()}) {
          uint8_t* end = p + length;
          ASSERT_EQ(impl.find(p, end, 0x7E, 0x7D, below), end) << length;
          for (size_t at = 0; at < length; ++at) {
            p[at] = 0x7D;
            const uint8_t* got = impl.find(p, end, 0x7E, 0x7D, below);
            p[at] = 0x41;
            ASSERT_EQ(got, p + at) << "length " << length;
          }
        }
      }
      EXPECT_EQ(impl.find(pages.first(), pages.end(), 0x7E, 0x7D, below), pages.end());
    }
  }
}

}  // namespace
