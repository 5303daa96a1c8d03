#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <string_view>

#include "core/ppp/fcs16.h"
#include "core/ppp/hdlc.h"
#include "core/ppp/protocol.h"
#include "tests/ppp/ppp_harness.h"
#include "tests/support/guarded_pages.h"

namespace {

using namespace ppptest;
using ppp::AsyncDeframer;
using ppp::AsyncEncoder;

Buf encode(const Buf& f, uint32_t accm) {
  Buf out(ppp::asyncFrameCapacity(f.size()));
  out.resize(AsyncEncoder(accm).encode({}, f, out.data()));
  return out;
}

std::vector<Buf> deframe(AsyncDeframer& d, const Buf& wire) {
  std::vector<Buf> frames;
  d.feed(wire, [&](Bytes f) { frames.emplace_back(f.begin(), f.end()); });
  return frames;
}

TEST(Fcs16, CheckValueAndGoodResidue) {
  const std::string_view check = "123456789";
  const Bytes data(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  const uint16_t fcs = ppp::fcs16(ppp::kFcs16Init, data) ^ 0xFFFF;
  EXPECT_EQ(fcs, 0x906E);  // the CRC-16/X.25 check value
  // Followed by its complemented FCS, least significant byte first, a frame leaves the good residue.
  Buf withFcs(check.begin(), check.end());
  withFcs.push_back(static_cast<uint8_t>(fcs));
  withFcs.push_back(static_cast<uint8_t>(fcs >> 8));
  EXPECT_EQ(ppp::fcs16(ppp::kFcs16Init, withFcs), ppp::kFcs16Good);
}

namespace fi = ppp::fcs16_internal;

struct Fcs16Impl {
  const char* name;
  fi::Fcs16Function run;
};

uint16_t bytewiseFcs16(uint16_t fcs, Bytes in) {
  for (const uint8_t b : in) fcs = ppp::fcs16Update(fcs, b);
  return fcs;
}

// Each implementation against the byte-at-a-time definition: each length up to several blocks and
// tails, a few large ones, every alignment, several start values and data patterns.
void expectBytewiseResults(const std::vector<Fcs16Impl>& impls) {
  std::vector<size_t> lengths(301);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.insert(lengths.end(), {1500, 4096, 65535});
  constexpr size_t kAlignments = 16;
  Buf random(65535 + kAlignments);
  std::mt19937 rng(3);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  const std::pair<const char*, Buf> patterns[] = {
      {"random", random}, {"all 0x7E", Buf(random.size(), 0x7E)}, {"all 0xFF", Buf(random.size(), 0xFF)}};

  for (const auto& [pattern, data] : patterns) {
    for (const uint16_t start : {ppp::kFcs16Init, uint16_t{0}, uint16_t{0x1234}}) {
      for (size_t align = 0; align < kAlignments; ++align) {
        for (const size_t length : lengths) {
          const Bytes in(data.data() + align, length);
          const uint16_t want = bytewiseFcs16(start, in);
          for (const auto& impl : impls)
            ASSERT_EQ(impl.run(start, in), want) << impl.name << ", " << pattern << ", start " << std::hex << start
                                                 << std::dec << ", offset " << align << ", length " << length;
        }
      }
    }
  }

  // A long frame followed by its complemented FCS leaves the good residue along every path.
  Buf frame(random.begin(), random.begin() + 1500);
  const uint16_t fcs = bytewiseFcs16(ppp::kFcs16Init, frame) ^ 0xFFFF;
  frame.push_back(static_cast<uint8_t>(fcs));
  frame.push_back(static_cast<uint8_t>(fcs >> 8));
  for (const auto& impl : impls) EXPECT_EQ(impl.run(ppp::kFcs16Init, frame), ppp::kFcs16Good) << impl.name;
}

// The tables, carry-less multiplication where this CPU has it, and the choice fcs16() makes; the
// 256-bit code where the CPU has it too, if asked for.
std::vector<Fcs16Impl> fcs16Implementations(bool with256) {
  std::vector<Fcs16Impl> impls = {{"tables", fi::fcs16Table}, {"fcs16", ppp::fcs16}};
  if (fi::clmulSupported()) impls.push_back({"clmul", fi::fcs16Clmul});
  if (with256 && fi::clmul256Supported()) impls.push_back({"clmul256", fi::fcs16Clmul256});
  return impls;
}

TEST(Fcs16, EveryImplementationAgreesWithTheBytewiseDefinition) {
  expectBytewiseResults(fcs16Implementations(false));
}

// A test of its own, so that a CPU without it reports a skip rather than a pass.
TEST(Fcs16, WideCarrylessMultiplicationAgreesWithTheBytewiseDefinition) {
  if (!fi::clmul256Supported()) GTEST_SKIP() << "this CPU or OS has no 256-bit carry-less multiplication";
  expectBytewiseResults({{"clmul256", fi::fcs16Clmul256}});
}

// The wide loads stay inside the buffer: it ends right before, or starts right after, a page that
// faults on any access.
TEST(Fcs16, NoImplementationReadsOutsideItsInput) {
  cvtest::GuardedPages pages;
  ASSERT_TRUE(pages.ok());
  std::mt19937 rng(5);
  for (uint8_t* b = pages.first(); b != pages.end(); ++b) *b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths(301);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.insert(lengths.end(), {1500, pages.size()});
  for (const auto& impl : fcs16Implementations(true)) {
    for (const size_t length : lengths) {
      for (const uint8_t* p : {pages.end() - length, pages.first()}) {
        const Bytes in(p, length);
        ASSERT_EQ(impl.run(ppp::kFcs16Init, in), bytewiseFcs16(ppp::kFcs16Init, in))
            << impl.name << ", length " << length << (p == pages.first() ? " after" : " before") << " a guard page";
      }
    }
  }
}

TEST(AsyncFraming, EscapesFlagEscapeAndMappedControlCharacters) {
  struct Case {
    const char* name;
    uint32_t accm;
    Buf body;
    Buf escapedBody;
  };
  const Case cases[] = {
      {"map 0: only flag and escape", 0, bytes({0x01, 0x7E, 0x7D, 0x02, 0x20, 0x11}),
       bytes({0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x02, 0x20, 0x11})},
      {"full map: every control character", 0xFFFFFFFF, bytes({0x00, 0x1F, 0x20, 0x7E}),
       bytes({0x7D, 0x20, 0x7D, 0x3F, 0x20, 0x7D, 0x5E})},
      {"XON/XOFF map", 0x000A0000, bytes({0x10, 0x11, 0x12, 0x13}), bytes({0x10, 0x7D, 0x31, 0x12, 0x7D, 0x33})},
      {"bytes above 0x1F never mapped", 0xFFFFFFFF, bytes({0x80, 0x91, 0xFF}), bytes({0x80, 0x91, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf wire = encode(c.body, c.accm);
    ASSERT_GE(wire.size(), c.escapedBody.size() + 4);
    EXPECT_EQ(wire.front(), 0x7E);
    EXPECT_EQ(wire.back(), 0x7E);
    EXPECT_EQ(hex(Buf(wire.begin() + 1, wire.begin() + 1 + static_cast<long>(c.escapedBody.size()))),
              hex(c.escapedBody));
    AsyncDeframer d(1500);
    d.setReceiveAccm(c.accm);
    const auto frames = deframe(d, wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), hex(c.body));
  }
}

TEST(AsyncFraming, CheckSequenceBytesAreEscapedToo) {
  // Find bodies whose check sequence holds a flag or an escape byte; they must still round-trip.
  int found = 0;
  for (uint32_t i = 0; i < 20000 && found < 5; ++i) {
    Buf body = bytes({0xC0, 0x21, static_cast<int>(i & 0xFF), static_cast<int>(i >> 8)});
    const uint16_t fcs = ppp::fcs16(ppp::kFcs16Init, body) ^ 0xFFFF;
    const uint8_t lo = static_cast<uint8_t>(fcs), hi = static_cast<uint8_t>(fcs >> 8);
    if (lo != 0x7E && hi != 0x7E && lo != 0x7D && hi != 0x7D) continue;
    ++found;
    const Buf wire = encode(body, 0);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x7E), 2) << hex(wire);
    AsyncDeframer d(1500);
    d.setReceiveAccm(0);
    const auto frames = deframe(d, wire);
    ASSERT_EQ(frames.size(), 1u) << hex(wire);
    EXPECT_EQ(frames[0], body);
  }
  EXPECT_EQ(found, 5);
}

TEST(AsyncFraming, StreamCutAnywhereAndSharedFlags) {
  std::mt19937 rng(7);
  std::vector<Buf> bodies;
  Buf stream;
  for (int i = 0; i < 50; ++i) {
    Buf body(1 + rng() % 1500);
    for (auto& b : body) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x7E - rng() % 2 : rng());
    bodies.push_back(body);
    Buf wire = encode(body, 0);
    // Back-to-back frames may share one flag (RFC 1662 4.1): drop the opening flag of every other.
    if (i % 2 && !stream.empty()) wire.erase(wire.begin());
    stream.insert(stream.end(), wire.begin(), wire.end());
  }
  AsyncDeframer d(1500);
  d.setReceiveAccm(0);
  std::vector<Buf> got;
  for (size_t pos = 0; pos < stream.size();) {
    const size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % 700);
    d.feed(Bytes(stream.data() + pos, n), [&](Bytes f) { got.emplace_back(f.begin(), f.end()); });
    pos += n;
  }
  EXPECT_EQ(got, bodies);
}

TEST(AsyncFraming, DamagedFramesAreDroppedAndTheNextOneIsFound) {
  const Buf good = bytes({0xFF, 0x03, 0xC0, 0x21, 0x09, 0x01, 0x00, 0x08, 1, 2, 3, 4});
  Buf badFcs = encode(good, 0xFFFFFFFF);
  badFcs[5] ^= 0x01;
  Buf aborted = encode(good, 0xFFFFFFFF);
  aborted.insert(aborted.end() - 1, 0x7D);  // 7D 7E: the abort sequence
  const Buf tooLong = encode(Buf(1600, 0x42), 0);
  const Buf runt = bytes({0x7E, 0x21, 0x7E});
  struct Case {
    const char* name;
    Buf damaged;
    uint64_t AsyncDeframer::Stats::*counter;
  };
  const Case cases[] = {
      {"bad check sequence", badFcs, &AsyncDeframer::Stats::badFcs},
      {"abort sequence", aborted, &AsyncDeframer::Stats::aborted},
      {"longer than the buffer", tooLong, &AsyncDeframer::Stats::tooLong},
      {"runt", runt, &AsyncDeframer::Stats::runts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncDeframer d(1500 + 4);
    const auto frames = deframe(d, cat({c.damaged, encode(good, 0xFFFFFFFF)}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], good);
    EXPECT_EQ(d.stats().*c.counter, 1u);
  }
}

TEST(AsyncFraming, WithoutAMapLimitAbortAndOverflowHoldWhereverTheStreamIsCut) {
  // Bodies of escaped bytes around the longest frame accepted, so that the limit falls inside and
  // between escape pairs; an abort; a frame that outgrows the buffer's slack within one feed; and
  // 7D 7D, which this framing takes as an escaped 5D. Each is followed by a good frame, and every
  // stream is fed in two pieces cut at every position.
  constexpr size_t kMax = 40;
  const Buf good = bytes({0x21, 0x45, 0x7E, 0x00, 0x7D});
  Buf aborted = encode(Buf(30, 0x7D), 0);
  aborted.insert(aborted.end() - 1, 0x7D);
  Buf doubledEscape = encode(bytes({0x21, 0x5D, 0x41}), 0);
  ASSERT_EQ(doubledEscape[2], 0x5D);
  doubledEscape[2] = 0x7D;  // 7D 7D in place of the plain 5D: the same frame
  doubledEscape.insert(doubledEscape.begin() + 2, 0x7D);
  struct Case {
    const char* name;
    Buf wire;
    std::optional<Buf> frame;  // delivered before the good one
    uint64_t AsyncDeframer::Stats::*counter;
  };
  const Case cases[] = {
      {"one short of the limit", encode(Buf(kMax - 1, 0x7E), 0), Buf(kMax - 1, 0x7E), &AsyncDeframer::Stats::frames},
      {"at the limit", encode(Buf(kMax, 0x7E), 0), Buf(kMax, 0x7E), &AsyncDeframer::Stats::frames},
      {"one over the limit", encode(Buf(kMax + 1, 0x7E), 0), std::nullopt, &AsyncDeframer::Stats::tooLong},
      {"far beyond the buffer", encode(Buf(5000, 0x7D), 0), std::nullopt, &AsyncDeframer::Stats::tooLong},
      {"aborted", aborted, std::nullopt, &AsyncDeframer::Stats::aborted},
      {"escaped escape as partner", doubledEscape, bytes({0x21, 0x5D, 0x41}), &AsyncDeframer::Stats::frames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf stream = cat({c.wire, encode(good, 0)});
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      AsyncDeframer d(kMax);
      d.setReceiveAccm(0);
      std::vector<Buf> frames = deframe(d, Buf(stream.begin(), stream.begin() + static_cast<long>(cut)));
      for (Buf& f : deframe(d, Buf(stream.begin() + static_cast<long>(cut), stream.end()))) frames.push_back(f);
      ASSERT_EQ(frames.size(), c.frame ? 2u : 1u) << "cut at " << cut;
      EXPECT_EQ(frames.back(), good);
      if (c.frame) {
        EXPECT_EQ(frames.front(), *c.frame) << "cut at " << cut;
      }
      EXPECT_EQ(d.stats().*c.counter, c.counter == &AsyncDeframer::Stats::frames ? 2u : 1u) << "cut at " << cut;
    }
  }
}

TEST(AsyncFraming, UnescapedCharactersInTheReceiveMapAreDropped) {
  // The peer escapes XON and XOFF as agreed; a device on the way inserts a bare XON.
  const Buf body = bytes({0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x11, 0x13});
  Buf wire = encode(body, 0x000A0000);
  wire.insert(wire.begin() + 3, 0x11);
  {
    AsyncDeframer d(1500);
    d.setReceiveAccm(0x000A0000);
    const auto frames = deframe(d, wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], body);
  }
  {
    // Without the map the inserted byte counts as data and spoils the frame.
    AsyncDeframer d(1500);
    d.setReceiveAccm(0);
    EXPECT_TRUE(deframe(d, wire).empty());
    EXPECT_EQ(d.stats().badFcs, 1u);
  }
  {
    // Between an escape and its partner too (the escaped XON: 7D 31), in one piece and cut there.
    Buf between = encode(body, 0x000A0000);
    const auto escape = std::find(between.begin() + 1, between.end(), 0x7D);
    ASSERT_NE(escape, between.end());
    between.insert(escape + 1, 0x13);
    const size_t cut = static_cast<size_t>(escape - between.begin()) + 1;
    for (size_t at : {size_t{0}, cut}) {
      SCOPED_TRACE(at);
      AsyncDeframer d(1500);
      d.setReceiveAccm(0x000A0000);
      std::vector<Buf> frames = deframe(d, Buf(between.begin(), between.begin() + static_cast<long>(at)));
      for (Buf& f : deframe(d, Buf(between.begin() + static_cast<long>(at), between.end()))) frames.push_back(f);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0], body);
    }
  }
}

TEST(FrameHeader, ParsesEveryHeaderFormAndRejectsMalformedOnes) {
  struct Case {
    const char* name;
    Buf frame;
    int protocol;  // -1: malformed
    size_t infoSize;
  };
  const Case cases[] = {
      {"full header", bytes({0xFF, 0x03, 0xC0, 0x21, 1, 2}), 0xC021, 2},
      {"address and control compressed", bytes({0xC0, 0x21, 1}), 0xC021, 1},
      {"protocol compressed", bytes({0xFF, 0x03, 0x21, 0x45}), 0x0021, 1},
      {"both compressed", bytes({0x57, 0x60, 0}), 0x0057, 2},
      {"empty information", bytes({0xFF, 0x03, 0x80, 0x21}), 0x8021, 0},
      {"address without control", bytes({0xFF, 0x05, 0xC0, 0x21}), -1, 0},
      {"even protocol low byte", bytes({0xFF, 0x03, 0xC0, 0x20, 1}), -1, 0},
      {"only address and control", bytes({0xFF, 0x03}), -1, 0},
      {"one even byte", bytes({0x00}), -1, 0},
      {"empty", Buf{}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = ppp::parseFrame(c.frame);
    if (c.protocol < 0) {
      EXPECT_FALSE(f);
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->protocol, c.protocol);
    EXPECT_EQ(f->info.size(), c.infoSize);
  }
}

TEST(FrameHeader, WritesCompressedFormsOnlyWhereAllowed) {
  uint8_t h[4];
  EXPECT_EQ(hex(Bytes(h, ppp::writeFrameHeader(0x0021, false, false, h))), "ff 03 00 21");
  EXPECT_EQ(hex(Bytes(h, ppp::writeFrameHeader(0x0021, true, true, h))), "21");
  // A protocol above 0xFF keeps both bytes even with PFC.
  EXPECT_EQ(hex(Bytes(h, ppp::writeFrameHeader(0x8021, true, true, h))), "80 21");
}

TEST(ControlPacket, LengthFieldBoundsThePacket) {
  EXPECT_FALSE(ppp::parseControl(bytes({1, 1, 0})));                 // shorter than the header
  EXPECT_FALSE(ppp::parseControl(bytes({1, 1, 0, 3})));              // length below the header
  EXPECT_FALSE(ppp::parseControl(bytes({1, 1, 0, 9, 1, 2, 3, 4})));  // length beyond the data
  const Buf packet = bytes({9, 7, 0, 6, 0xAA, 0xBB, 0xCC /* padding */});
  const auto p = ppp::parseControl(packet);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, 9);
  EXPECT_EQ(p->id, 7);
  EXPECT_EQ(hex(p->data), "aa bb");
}

}  // namespace
