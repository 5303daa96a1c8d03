#include "core/base/byte_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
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


// Byte stuffing: the kernels against one-byte-at-a-time references.

std::vector<uint8_t> escapeReference(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == kStuffFlag || p[i] == kStuffEscape) {
      out.push_back(kStuffEscape);
      out.push_back(p[i] ^ kStuffXor);
    } else {
      out.push_back(p[i]);
    }
  }
  return out;
}

struct UnescapedRef {
  size_t stop;
  std::vector<uint8_t> out;
  bool pending;
};

UnescapedRef unescapeReference(const uint8_t* p, size_t n, size_t room, bool pending) {
  UnescapedRef r{n, {}, pending};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (r.pending) {
      if (c == kStuffFlag || r.out.size() == room) return {i, r.out, true};
      r.out.push_back(c ^ kStuffXor);
      r.pending = false;
    } else if (c == kStuffFlag) {
      return {i, r.out, false};
    } else if (c == kStuffEscape) {
      r.pending = true;
    } else {
      if (r.out.size() == room) return {i, r.out, false};
      r.out.push_back(c);
    }
  }
  return r;
}

using Escaper = uint8_t* (*)(const uint8_t*, const uint8_t*, uint8_t*);
using Unescaper = Unescaped (*)(const uint8_t*, const uint8_t*, uint8_t*, size_t, bool);
struct StuffImpl {
  const char* name;
  Escaper escape;
  Unescaper unescape;
};
constexpr StuffImpl kStuffImpls[] = {{"default", escapeCopy, unescapeCopy},
                                     {"portable", byte_scan_detail::escapePortable, byte_scan_detail::unescapePortable}};

// Escapes `in` placed at `offset` into an output of exactly twice its length, so that AddressSanitizer
// sees a read or write past either; false (with a failure added) on a mismatch.
bool checkEscape(const StuffImpl& impl, const std::vector<uint8_t>& in, size_t offset) {
  auto input = std::make_unique<uint8_t[]>(offset + in.size());
  uint8_t* p = input.get() + offset;
  if (!in.empty()) std::memcpy(p, in.data(), in.size());
  auto out = std::make_unique<uint8_t[]>(2 * in.size());
  uint8_t* end = impl.escape(p, p + in.size(), out.get());
  const std::vector<uint8_t> want = escapeReference(in.data(), in.size());
  if (std::vector<uint8_t>(out.get(), end) == want) return true;
  ADD_FAILURE() << impl.name << ": length " << in.size() << " offset " << offset << ", wrote " << (end - out.get())
                << " bytes, want " << want.size();
  return false;
}

// Unescapes `in` at `offset` into an output of exactly `room` bytes and compares stop, bytes and the
// pending escape with the reference.
bool checkUnescape(const StuffImpl& impl, const std::vector<uint8_t>& in, size_t offset, size_t room, bool pending) {
  auto input = std::make_unique<uint8_t[]>(offset + in.size());
  uint8_t* p = input.get() + offset;
  if (!in.empty()) std::memcpy(p, in.data(), in.size());
  auto out = std::make_unique<uint8_t[]>(room);
  const Unescaped got = impl.unescape(p, p + in.size(), out.get(), room, pending);
  const UnescapedRef want = unescapeReference(in.data(), in.size(), room, pending);
  const auto stop = static_cast<size_t>(got.stop - p);
  if (stop == want.stop && got.pending == want.pending && got.written == want.out.size() &&
      std::equal(want.out.begin(), want.out.end(), out.get())) {
    return true;
  }
  ADD_FAILURE() << impl.name << ": length " << in.size() << " offset " << offset
                << " room " << room << " pending " << pending << ": stop " << stop << "/" << want.stop << ", written "
                << got.written << "/" << want.out.size() << ", pending " << got.pending << "/" << want.pending;
  return false;
}

// Alignments for the many cases per length; the few cases of plain input try all 32.
const std::set<size_t> kSomeOffsets = {0, 1, 7, 15, 16, 31};

// Plain bytes that vary, so that a byte taken from the wrong place shows, and that sit next to the
// special ones (0x7C, 0x7F) or are partners (0x5D, 0x5E) without meaning anything alone.
std::vector<uint8_t> plainBytes(size_t n) {
  constexpr uint8_t kPlain[] = {0x41, 0x7C, 0x5E, 0x7F, 0x00, 0x5D, 0xFF, 0x20};
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(kPlain[i % sizeof kPlain] ^ (i & 0x80));
  return v;
}

TEST(ByteStuffing, EscapesEveryHitPositionAndRunOfHitsAtEveryLengthAndAlignment) {
  for (const auto& impl : kStuffImpls) {
    SCOPED_TRACE(impl.name);
    for (size_t length = 0; length <= 100; ++length) {
      const std::vector<uint8_t> plain = plainBytes(length);
      for (size_t offset = 0; offset < 32; ++offset) {
        if (!checkEscape(impl, plain, offset)) return;
        if (!kSomeOffsets.contains(offset)) continue;
        // Runs of 1, 2, 3 and 17 hits (of both kinds) starting at every position.
        for (size_t run : {1u, 2u, 3u, 17u}) {
          for (size_t at = 0; at + run <= length; ++at) {
            std::vector<uint8_t> in = plain;
            for (size_t k = 0; k < run; ++k) in[at + k] = (at + k) % 3 ? kStuffFlag : kStuffEscape;
            if (!checkEscape(impl, in, offset)) return;
          }
        }
      }
    }
    // Large buffers: random bytes, dense hits, nothing but hits.
    std::mt19937 rng(5);
    for (size_t length : {1000u, 1500u, 4096u, 65535u}) {
      std::vector<uint8_t> in(length);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
      if (!checkEscape(impl, in, 3)) return;
      for (auto& b : in) b = rng() % 4 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(0x7D + rng() % 2);
      if (!checkEscape(impl, in, 1)) return;
      std::fill(in.begin(), in.end(), kStuffFlag);
      if (!checkEscape(impl, in, 0)) return;
    }
  }
}

TEST(ByteStuffing, UnescapesEverySpecialPositionAtEveryLengthAndAlignment) {
  // One special piece placed at every position of plain bytes: a flag, an escape pair, a pair with any
  // other partner, an escape before a flag (broken or aborted), and an escape before an
  // escape. Each also with an escape pending from the previous input, and with the escape left
  // dangling as the last byte.
  const std::vector<std::vector<uint8_t>> pieces = {
      {kStuffFlag}, {kStuffEscape, 0x5E}, {kStuffEscape, 0x5D}, {kStuffEscape, 0x41}, {kStuffEscape, kStuffFlag},
      {kStuffEscape, kStuffEscape}};
  for (const auto& impl : kStuffImpls) {
    SCOPED_TRACE(impl.name);
    for (size_t length = 0; length <= 100; ++length) {
      const std::vector<uint8_t> plain = plainBytes(length);
      for (size_t offset = 0; offset < 32; ++offset) {
        for (bool pending : {false, true}) {
          if (!checkUnescape(impl, plain, offset, length, pending)) return;
          if (length > 0) {
            std::vector<uint8_t> dangling = plain;
            dangling.back() = kStuffEscape;
            if (!checkUnescape(impl, dangling, offset, length, pending)) return;
          }
          if (!kSomeOffsets.contains(offset)) continue;  // every position already meets every block place
          for (const auto& piece : pieces) {
            for (size_t at = 0; at + piece.size() <= length; ++at) {
              std::vector<uint8_t> in = plain;
              std::copy(piece.begin(), piece.end(), in.begin() + static_cast<long>(at));
              if (!checkUnescape(impl, in, offset, length, pending)) return;
            }
          }
        }
      }
    }
  }
}

TEST(ByteStuffing, UnescapeAgreesWithAPlainLoopOnDenseInputForEveryRoom) {
  // Bytes drawn mostly from flags, escapes and their partners, from long clean stretches to nothing
  // but specials; every room from none to more than enough, so the room runs out at every position.
  constexpr uint8_t kAlphabet[] = {kStuffFlag, kStuffEscape, 0x5E, 0x5D, 0x41, 0x00, 0xFF, 0x7C};
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const size_t spread = round % 4 == 0 ? 1 : round % 4 == 1 ? 4 : round % 4 == 2 ? 16 : 128;
    const size_t length = round < 36 ? 1 + rng() % 200 : 5000 + rng() % 100;
    std::vector<uint8_t> in(length);
    for (auto& c : in) c = rng() % spread == 0 ? kAlphabet[rng() % sizeof kAlphabet] : static_cast<uint8_t>(0x30 + rng() % 8);
    // Flags would end nearly every copy early; keep some rounds free of them.
    if (round % 2) std::replace(in.begin(), in.end(), kStuffFlag, uint8_t{0x41});
    for (const auto& impl : kStuffImpls) {
      for (bool pending : {false, true}) {
        const size_t step = length > 300 ? 97 : 1;
        for (size_t room = 0; room <= length + 1; room += step) {
          if (!checkUnescape(impl, in, static_cast<size_t>(round) % 32, room, pending)) return;
        }
        if (!checkUnescape(impl, in, 0, length, pending)) return;
      }
    }
  }
}

TEST(ByteStuffing, ReadsAndWritesNothingOutsideTheBuffers) {
  // Input against a guard page and output ending at another one: the escaping output exactly twice
  // the input, the unescaping output exactly the room given.
  cvtest::GuardedPages inPages;
  cvtest::GuardedPages outPages;
  ASSERT_TRUE(inPages.ok() && outPages.ok());
  for (const auto& impl : kStuffImpls) {
    SCOPED_TRACE(impl.name);
    for (size_t length = 0; length <= 100; ++length) {
      for (uint8_t* p : {inPages.end() - length, inPages.first()}) {
        uint8_t* end = p + length;
        std::memset(p, 0x41, length);
        for (size_t at = 0; at <= length; ++at) {
          if (at < length) p[at] = at % 2 ? kStuffFlag : kStuffEscape;
          if (2 * length <= outPages.size()) {
            uint8_t* out = outPages.end() - 2 * length;
            const std::vector<uint8_t> want = escapeReference(p, length);
            uint8_t* outEnd = impl.escape(p, end, out);
            ASSERT_EQ(std::vector<uint8_t>(out, outEnd), want) << length;
          }
          for (size_t room : {size_t{0}, at, length}) {
            const Unescaped got = impl.unescape(p, end, outPages.end() - room, room, false);
            const UnescapedRef want = unescapeReference(p, length, room, false);
            ASSERT_EQ(static_cast<size_t>(got.stop - p), want.stop) << length << " " << at << " " << room;
            ASSERT_EQ(got.written, want.out.size());
          }
          if (at < length) p[at] = 0x41;
        }
      }
    }
    // Whole pages of nothing but escapes, into a page of room.
    std::memset(inPages.first(), kStuffEscape, inPages.size());
    const Unescaped got =
        impl.unescape(inPages.first(), inPages.end(), outPages.first(), outPages.size(), false);
    EXPECT_EQ(got.stop, inPages.end());
    EXPECT_EQ(got.written, inPages.size() / 2);
  }
}

}  // namespace
