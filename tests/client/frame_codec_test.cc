/*
 * Tests the tunnel frame codec in both of its encodings. The escaped one wraps each unit in 0x7E
 * flags and escapes special bytes with 0x7D; the other puts a 4-byte big-endian length before each
 * record. Decoder drives a decode function as a relay loop would: one chunk at a time, with state
 * kept across chunks and a reassembly buffer of exactly kReassemblyBufferSize, recording whether
 * each unit came straight from the chunk. Table tests pin down single boundaries, seeded random
 * tests check round trips and that any split of arbitrary bytes decodes alike, and further tests
 * cover oversized units and the helpers that step through escaped data.
 */
#include "core/client/frame_codec.h"
#include "tests/support/frame_units.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a string with one byte per value, e.g. {0x41, 0x42} gives "AB".
std::string hex(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Renders bytes as uppercase hex pairs separated by blanks, so failures show unprintable bytes,
// e.g. "AB" gives "41 42". Only the first 64 bytes are shown, followed by the total length when
// there are more.
std::string printable(const std::string& s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s.substr(0, 64)) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  if (s.size() > 64) out += " ... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

using DecodeFn = int (*)(const char*, int, char*, int*, int*, int*, int*, char**);

// One tunnel's decoding: the state lives across chunks, the reassembly buffer has exactly the size
// the relay loop gives it and every chunk is copied to a buffer of its exact size, so a read or write
// past either is caught by the address sanitizer.
class Decoder {
 public:
  // One decoded unit, with its bytes copied out.
  struct Unit {
    std::string bytes;
    bool inChunk;  // handed out where it lay in the chunk, not copied
  };

  // The buffer is allocated once per Decoder and lives as long as it, because a unit split across
  // chunks is assembled there between calls.
  explicit Decoder(DecodeFn fn) : fn_(fn), reassembly_(new char[kReassemblyBufferSize]) {}

  // Calls the decoder on one chunk until it returns 0; each non-zero return is the length of one
  // unit, pointed to by unit. resumeOffset restarts for every chunk, while the partial length,
  // pending escape and record length carry over, so a unit or escape split across chunks
  // continues. A negative return or more units than chunk bytes ends the loop as a failure,
  // guarding against a decoder that never returns 0.
  std::vector<Unit> feed(const std::string& chunk) {
    std::unique_ptr<char[]> owned(new char[chunk.size()]);
    std::memcpy(owned.get(), chunk.data(), chunk.size());
    const int length = static_cast<int>(chunk.size());
    std::vector<Unit> units;
    state_.resumeOffset = 0;
    char* unit = nullptr;
    while (const int n = fn_(owned.get(), length, reassembly_.get(), &state_.partialLength, &state_.resumeOffset,
                             &state_.escapePending, &state_.recordLength, &unit)) {
      if (n < 0 || units.size() > chunk.size()) {
        ADD_FAILURE() << "decoder returned " << n << " after " << units.size() << " units";
        break;
      }
      // A unit must lie inside this chunk, handed out without copying, or start at the reassembly
      // buffer, where split units are assembled; any other address is a failure.
      const bool inChunk = unit >= owned.get() && unit < owned.get() + length;
      if (!inChunk && unit != reassembly_.get()) ADD_FAILURE() << "unit points neither into the chunk nor the buffer";
      units.push_back({std::string(unit, static_cast<size_t>(n)), inChunk});
    }
    return units;
  }

  // Feeds the chunks in order to one Decoder and keeps only the units' bytes.
  std::vector<std::string> feedAll(const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks)
      for (auto& u : feed(c)) out.push_back(std::move(u.bytes));
    return out;
  }

 private:
  DecodeFn fn_;
  std::unique_ptr<char[]> reassembly_;
  FrameDecoderState state_;
};

// Each unit is framed by one 0x7E at each end. Inside, 0x7E becomes 0x7D 0x5E and 0x7D becomes
// 0x7D 0x5D, while 0x5E and 0x5D on their own stay as they are. An empty unit is just two flags.
// The last case puts the special byte after nine plain bytes, so it is found past the first full
// word.
TEST(EncodePacket, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"flag and escape are escaped", hex({0x01, 0x7E, 0x7D, 0x02}), hex({0x7E, 0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x02, 0x7E})},
      {"no bytes", "", hex({0x7E, 0x7E})},
      {"only specials", hex({0x7E, 0x7E, 0x7D}), hex({0x7E, 0x7D, 0x5E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E})},
      {"partners alone stay", hex({0x5E, 0x5D, 0x20}), hex({0x7E, 0x5E, 0x5D, 0x20, 0x7E})},
      {"special after a full word", "abcdefghi" + hex({0x7D}) + "jklmnopqrstu",
       hex({0x7E}) + "abcdefghi" + hex({0x7D, 0x5D}) + "jklmnopqrstu" + hex({0x7E})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(encodeEscaped(c.in)), printable(c.want));
  }
}

// encode_packet_simple writes a 4-byte big-endian length in front of the payload and returns the
// length plus 4. Since 1500 is 0x05DC, the prefix is 00 00 05 DC, and the payload, already in
// place behind the prefix space, must be left byte for byte as it was.
TEST(EncodePacketSimple, WritesBigEndianPrefixInFrontOfPayloadInPlace) {
  std::string buffer(4 + 1500, 'x');
  const std::string payload = buffer.substr(4);
  EXPECT_EQ(encode_packet_simple(buffer.data() + 4, 1500, buffer.data()), 1504);
  EXPECT_EQ(printable(buffer.substr(0, 4)), printable(hex({0x00, 0x00, 0x05, 0xDC})));
  EXPECT_EQ(buffer.substr(4), payload);

  // A payload elsewhere is moved behind the prefix.
  const std::string elsewhere = "abc";
  // out holds exactly 4 + 3 bytes, so writing one byte more would overrun it.
  char out[7];
  ASSERT_EQ(encode_packet_simple(elsewhere.data(), 3, out), 7);
  EXPECT_EQ(printable(std::string(out, 7)), printable(hex({0, 0, 0, 3}) + "abc"));
}

// One decode scenario: the chunks fed in order and the units expected from them.
struct DecodeCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> want;
};

// Each case gets a fresh Decoder, so no state leaks between cases; a count mismatch stops the case
// before the units are compared.
void runDecodeTable(DecodeFn fn, const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d(fn);
    const auto got = d.feedAll(c.chunks);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(printable(got[i]), printable(c.want[i])) << "unit " << i;
  }
}

// The escaped decoder ignores empty units between adjacent flags, skips bytes before the first
// flag and drops a unit holding an invalid escape, such as 0x7D followed by 0x30 or by a flag.
// After a dropped unit, 7E 41 7D 30 7E 43 44 7E yields only "D". The split cases must give what
// the same bytes would give in one chunk.
TEST(DecodePacket, Table) {
  const std::vector<DecodeCase> kCases = {
      {"two units in one chunk", {hex({0x7E, 0x41, 0x7E, 0x7E, 0x42, 0x7E})}, {"A", "B"}},
      {"escape split across chunks", {hex({0x7E, 0x41, 0x7D}), hex({0x5E, 0x42, 0x7E})}, {hex({0x41, 0x7E, 0x42})}},
      {"invalid escape drops the unit and resynchronises",
       {hex({0x7E, 0x41, 0x7D, 0x30, 0x7E, 0x7E, 0x42, 0x7E})},
       {"B"}},
      {"invalid escape split across chunks", {hex({0x7E, 0x41, 0x7D}), hex({0x30, 0x7E, 0x7E, 0x42, 0x7E})}, {"B"}},
      {"escape followed by a flag is invalid", {hex({0x7E, 0x41, 0x7D, 0x7E, 0x7E, 0x42, 0x7E})}, {"B"}},
      {"resynchronisation passes over the byte after the flag",
       {hex({0x7E, 0x41, 0x7D, 0x30, 0x7E, 0x43, 0x44, 0x7E})},
       {"D"}},
      {"empty units are ignored", {hex({0x7E, 0x7E, 0x7E, 0x41, 0x7E})}, {"A"}},
      {"bytes before the first flag are skipped", {hex({0x41, 0x42, 0x7E, 0x43, 0x7E})}, {"C"}},
      {"chunk ends right after the start flag", {hex({0x7E}), hex({0x41, 0x42, 0x7E})}, {"AB"}},
      {"chunk ends with the unit's first escape", {hex({0x7E, 0x7D}), hex({0x5D, 0x41, 0x7E})}, {hex({0x7D, 0x41})}},
      {"chunk ends with the next unit's start flag",
       {hex({0x7E, 0x41, 0x7E, 0x7E}), hex({0x42, 0x7E})},
       {"A", "B"}},
      {"one byte per chunk",
       {hex({0x7E}), hex({0x7D}), hex({0x5E}), hex({0x41}), hex({0x7E}), hex({0x7E}), hex({0x42}), hex({0x7E})},
       {hex({0x7E, 0x41}), "B"}},
  };
  runDecodeTable(decode_packet, kCases);
}

// Each record is a 4-byte big-endian length followed by that many bytes. The cases split the
// prefix at every point, end a chunk right after it and spread the payload over three chunks. A
// record of length 0 is expected to yield no unit.
TEST(DecodePacketSimple, Table) {
  const std::vector<DecodeCase> kCases = {
      {"two whole records", {hex({0, 0, 0, 2}) + "AB" + hex({0, 0, 0, 1}) + "C"}, {"AB", "C"}},
      {"prefix split 2 + 2, then the payload", {hex({0, 0}), hex({0, 3}), "XYZ"}, {"XYZ"}},
      {"prefix split 1 + 3", {hex({0}) , hex({0, 0, 2}) + "AB"}, {"AB"}},
      {"prefix split 3 + 1 with payload", {hex({0, 0, 0}), hex({2}) + "AB"}, {"AB"}},
      {"chunk ends right after a whole prefix", {hex({0, 0, 0, 2}), "AB" + hex({0, 0, 0, 1}) + "C"}, {"AB", "C"}},
      {"payload split over three chunks", {hex({0, 0, 0, 5}) + "A", "BC", "DE"}, {"ABCDE"}},
      {"record of length 0 is skipped", {hex({0, 0, 0, 0, 0, 0, 0, 1}) + "A" + hex({0, 0, 0, 0})}, {"A"}},
      {"record of length 0 split from the next", {hex({0, 0, 0, 0}), hex({0, 0, 0, 1}) + "A"}, {"A"}},
  };
  runDecodeTable(decode_packet_simple, kCases);
}

// Records wholly inside the chunk come out as pointers into it. The third record's prefix says 4
// bytes but only "FG" is present, so it is kept in the reassembly buffer and completed as "FGHI"
// by the next chunk.
TEST(DecodePacketSimple, WholeRecordsComeOutOfTheChunkWithoutCopying) {
  Decoder d(decode_packet_simple);
  const auto units = d.feed(hex({0, 0, 0, 2}) + "AB" + hex({0, 0, 0, 3}) + "CDE" + hex({0, 0, 0, 4}) + "FG");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].bytes, "AB");
  EXPECT_TRUE(units[0].inChunk);
  EXPECT_EQ(units[1].bytes, "CDE");
  EXPECT_TRUE(units[1].inChunk);

  const auto rest = d.feed("HI");  // the split record is assembled in the buffer
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].bytes, "FGHI");
  EXPECT_FALSE(rest[0].inChunk);
}

// Cuts `stream` into pieces, mostly short ones so that every kind of boundary turns up.
std::vector<std::string> cutRandomly(const std::string& stream, std::mt19937& rng) {
  std::vector<std::string> chunks;
  std::uniform_int_distribution<int> kind(0, 3);
  size_t pos = 0;
  while (pos < stream.size()) {
    const int k = kind(rng);
    // Kind 0 gives 1 to 8 bytes, kind 1 gives 1 to 64, and kinds 2 and 3 give 1 to 4000; at the
    // end of the stream, substr cuts the last chunk short.
    const size_t size = k == 0 ? 1 + rng() % 8 : k == 1 ? 1 + rng() % 64 : 1 + rng() % 4000;
    chunks.push_back(stream.substr(pos, size));
    pos += size;
  }
  return chunks;
}

// Random bytes with flags, escapes and escape partners, densely packed or (so that the scanner's
// word-at-a-time path runs too) with long clean stretches between them.
std::string nastyBytes(size_t size, std::mt19937& rng) {
  static constexpr unsigned char kSpecial[] = {0x7E, 0x7D, 0x5E, 0x5D, 0x00};
  static constexpr unsigned kOneIn[] = {2, 3, 40, 400};
  // Each string picks one density, a special byte in about one of 2, 3, 40 or 400 positions, with
  // all other bytes uniformly random.
  const unsigned oneIn = kOneIn[rng() % 4];
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % oneIn == 0 ? kSpecial[rng() % 5] : rng() % 256);
  return s;
}

// Pairs an encoder with its decoder, so the random tests run once per encoding.
struct Encoding {
  const char* name;
  std::string (*encode)(const std::string&);
  DecodeFn decode;
};
const Encoding kEncodings[] = {
    {"escaped", encodeEscaped, decode_packet},
    {"length-prefixed", encodeLengthPrefixed, decode_packet_simple},
};

// Each round encodes 1 to 20 random units into one stream, mostly up to 64 bytes long and about
// one in eight up to 3000. It then cuts the stream at random points and expects the same units
// back in order. The fixed seed makes a failing round repeatable, and the trace names both the
// seed and the round.
TEST(FrameCodec, RandomRoundTripAtEveryKindOfBoundary) {
  constexpr unsigned kSeed = 20240917;
  std::mt19937 rng(kSeed);
  for (const auto& enc : kEncodings) {
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE(std::string(enc.name) + " seed " + std::to_string(kSeed) + " round " + std::to_string(round));
      std::vector<std::string> sent;
      std::string stream;
      const int count = 1 + static_cast<int>(rng() % 20);
      for (int i = 0; i < count; ++i) {
        const size_t size = rng() % 8 == 0 ? 1 + rng() % 3000 : 1 + rng() % 64;
        sent.push_back(nastyBytes(size, rng));
        stream += enc.encode(sent.back());
      }
      Decoder d(enc.decode);
      const auto got = d.feedAll(cutRandomly(stream, rng));
      ASSERT_EQ(got.size(), sent.size());
      for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(printable(got[i]), printable(sent[i])) << "unit " << i;
    }
  }
}

// Whatever arrives, garbage included, the units that come out must not depend on where TLS split it.
TEST(FrameCodec, ArbitraryInputDecodesAlikeHoweverItIsSplit) {
  constexpr unsigned kSeed = 77031;
  std::mt19937 rng(kSeed);
  for (const auto& enc : kEncodings) {
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE(std::string(enc.name) + " seed " + std::to_string(kSeed) + " round " + std::to_string(round));
      std::string stream = nastyBytes(1 + rng() % 3000, rng);
      if (enc.decode == decode_packet_simple) {
        // Keep most lengths small so that the records do line up.
        for (size_t i = 0; i + 4 < stream.size(); i += 4 + rng() % 40) stream[i] = stream[i + 1] = stream[i + 2] = 0;
      }
      // The reference is the same bytes fed as a single chunk to a separate Decoder, so only the
      // splitting differs between the two runs.
      const auto whole = Decoder(enc.decode).feedAll({stream});
      const auto split = Decoder(enc.decode).feedAll(cutRandomly(stream, rng));
      ASSERT_EQ(split.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(printable(split[i]), printable(whole[i])) << "unit " << i;
    }
  }
}

// Cuts the stream into pieces of exactly size bytes, the last one possibly shorter, so boundaries
// fall at known offsets.
std::vector<std::string> cutEvery(const std::string& stream, size_t size) {
  std::vector<std::string> chunks;
  for (size_t pos = 0; pos < stream.size(); pos += size) chunks.push_back(stream.substr(pos, size));
  return chunks;
}

// The buffer holds at most kReassemblyBufferSize decoded bytes. A unit of exactly that size comes
// out, while one byte or one escape pair more drops the unit, and decoding resumes with the next
// unit, "B". Each stream is tried with three chunk sizes.
TEST(DecodePacket, UnitsBeyondTheBufferAreDroppedAndDecodingGoesOn) {
  const std::string next = hex({0x7E, 0x42, 0x7E});
  const std::string largest(kReassemblyBufferSize, 'a');
  struct Case {
    const char* name;
    std::string stream;
    std::string lastChunk;  // fed on its own after the stream, to put a boundary there
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"largest unit fits", encodeEscaped(largest), next, {largest, "B"}},
      {"endless unit", hex({0x7E}) + std::string(200000, 'a'), hex({0x7E}) + next, {"B"}},
      {"one byte too many", hex({0x7E}) + largest + "a", hex({0x7E}) + next, {"B"}},
      {"escape pair too many", hex({0x7E}) + largest + hex({0x7D, 0x5E}), hex({0x7E}) + next, {"B"}},
      {"escape split at the limit", hex({0x7E}) + largest + hex({0x7D}), hex({0x5D, 0x7E}) + next, {"B"}},
  };
  for (const auto& c : kCases) {
    for (size_t chunk : {size_t{1000}, size_t{65535}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      std::vector<std::string> chunks = cutEvery(c.stream, chunk);
      chunks.push_back(c.lastChunk);
      const auto got = Decoder(decode_packet).feedAll(chunks);
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]);
    }
  }
}

// A record longer than the buffer is skipped by its length, so "B" still follows a record one byte
// too long. A length of 0xFFFFFFFF, or 0x80000010, which would be negative as a signed 32-bit
// value, reaches past the 200000 bytes that follow, so nothing comes out.
TEST(DecodePacketSimple, RecordsBeyondTheBufferAreSkippedAndDecodingGoesOn) {
  const std::string next = encodeLengthPrefixed("B");
  const std::string largest(kReassemblyBufferSize, 'a');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"largest record fits", encodeLengthPrefixed(largest) + next, {largest, "B"}},
      {"one byte too long", encodeLengthPrefixed(largest + "a") + next, {"B"}},
      {"huge length", hex({0xFF, 0xFF, 0xFF, 0xFF}) + std::string(200000, 'a'), {}},
      {"length above 2^31", hex({0x80, 0x00, 0x00, 0x10}) + std::string(200000, 'a'), {}},
  };
  for (const auto& c : kCases) {
    for (size_t chunk : {size_t{3}, size_t{1000}, size_t{65535}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      const auto got = Decoder(decode_packet_simple).feedAll(cutEvery(c.stream, chunk));
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]);
    }
  }
}

// Steps forward count decoded bytes through escaped data, counting an escape pair as one step, and
// returns the position after them; e.g. 7D 5E 41 with 2 steps ends at offset 3. An invalid escape
// within the steps gives null, and one beyond them is never read. A null start gives null.
TEST(StepForwardThroughEncodedPacket, Table) {
  struct Case {
    const char* name;
    std::string data;
    unsigned count;
    int wantOffset;  // -1: null
  };
  const Case kCases[] = {
      {"no steps", "ABC", 0, 0},
      {"plain bytes", "ABC", 2, 2},
      {"escape pair is one step", hex({0x7D, 0x5E, 0x41}), 2, 3},
      {"escaped escape", hex({0x41, 0x7D, 0x5D}), 2, 3},
      {"broken escape", hex({0x41, 0x7D, 0x30}), 2, -1},
      {"broken escape beyond the steps is not read", hex({0x41, 0x7D, 0x30}), 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto* p = reinterpret_cast<const unsigned char*>(c.data.data());
    const unsigned char* got = stepForwardThroughEncodedPacket(p, c.count);
    if (c.wantOffset < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(got, p + c.wantOffset);
    }
  }
  EXPECT_EQ(stepForwardThroughEncodedPacket(nullptr, 3), nullptr);
}

// Works like the unbounded stepper but takes an end pointer. Running out of data, including an
// escape whose partner would lie past the end, gives null instead of reading beyond the end.
TEST(StepForwardWithin, StopsAtTheEnd) {
  struct Case {
    const char* name;
    std::string data;
    unsigned count;
    int wantOffset;  // -1: null
  };
  const Case kCases[] = {
      {"all bytes", "ABC", 3, 3},
      {"one step too many", "ABC", 4, -1},
      {"escape pair ending the data", hex({0x41, 0x7D, 0x5E}), 2, 3},
      {"escape without its partner at the end", hex({0x41, 0x7D}), 2, -1},
      {"broken escape", hex({0x41, 0x7D, 0x30}), 2, -1},
      {"zero steps", "A", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Exactly the data on the heap: a read past it is caught by the sanitizer build.
    std::vector<unsigned char> copy(c.data.begin(), c.data.end());
    const unsigned char* p = copy.data();
    const unsigned char* got = stepForwardWithin(p, p + copy.size(), c.count);
    if (c.wantOffset < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(got, p + c.wantOffset);
    }
  }
  // Null bounds with a step to take give null.
  EXPECT_EQ(stepForwardWithin(nullptr, nullptr, 1), nullptr);
}

}  // namespace
