// The escaped frame decoder on any stream, cut into pieces of any size, with its state carried
// from piece to piece as the relay loop carries it from one TLS read to the next.
//
// Properties:
//  - the units equal those of a byte-at-a-time model of the encoding, whatever the cuts;
//  - every unit lies inside the reassembly buffer and is 1..65535 bytes long; every call makes
//    progress, and a 0 result means the piece is used up;
//  - units encoded with encode_packet come back whole and in order (empty ones and those beyond the
//    buffer are skipped), and each encoding is bounded, flag-delimited and free of bare flags;
//  - the stepper lands on the encoded position of every decoded byte, and the bounded stepper never
//    reads past the end.
#include <cstring>
#include <string>
#include <vector>

#include "core/client/frame_codec.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr unsigned char kFlag = 0x7E;
constexpr unsigned char kEscape = 0x7D;
constexpr size_t kLimit = kReassemblyBufferSize;

// The encoding as a reader of one byte at a time. A unit that outgrows the buffer is dropped, and
// decoding resumes at the next flag, which then opens a unit.
std::vector<std::string> modelDecode(std::string_view stream) {
  enum { Hunt, InUnit, ResyncToFlag, ResyncSkipOne } phase = Hunt;
  std::vector<std::string> units;
  std::string unit;
  bool escaping = false;
  for (size_t i = 0; i < stream.size();) {
    const auto b = static_cast<unsigned char>(stream[i]);
    if (escaping) {
      escaping = false;
      if (b != 0x5E && b != 0x5D) {
        unit.clear();
        phase = ResyncToFlag;  // the skip starts at this very byte
        continue;
      }
      if (unit.size() == kLimit) {
        unit.clear();
        phase = Hunt;
      } else {
        unit += static_cast<char>(b ^ 0x20);
      }
      ++i;
      continue;
    }
    ++i;
    switch (phase) {
      case Hunt:
        if (b == kFlag) phase = InUnit;
        break;
      case ResyncToFlag:
        if (b == kFlag) phase = ResyncSkipOne;
        break;
      case ResyncSkipOne:
        phase = InUnit;
        break;
      case InUnit:
        if (b == kFlag) {
          if (!unit.empty()) {
            units.push_back(unit);
            unit.clear();
            phase = Hunt;
          }
        } else if (b == kEscape) {
          escaping = true;
        } else if (unit.size() == kLimit) {
          unit.clear();
          phase = Hunt;
        } else {
          unit += static_cast<char>(b);
        }
        break;
    }
  }
  return units;
}

// Decodes `stream` cut into `sizes`, checking every call on the way.
std::vector<std::string> decodeInPieces(const std::string& stream, const std::vector<size_t>& sizes,
                                        std::vector<char>& reassembly) {
  FrameDecoderState st;
  std::vector<std::string> units;
  size_t offset = 0;
  std::vector<char> piece;
  for (size_t size : sizes) {
    // A private copy of exactly the piece's size, so a read past it is caught.
    piece.assign(stream.begin() + static_cast<long>(offset), stream.begin() + static_cast<long>(offset + size));
    offset += size;
    const int length = static_cast<int>(piece.size());
    st.resumeOffset = 0;
    for (int calls = 0;; ++calls) {
      FUZZ_CHECK(calls <= length + 1);
      const int before = st.resumeOffset;
      char* unit = nullptr;
      const int n = decode_packet(piece.data(), length, reassembly.data(), &st.partialLength, &st.resumeOffset,
                                  &st.escapePending, &st.recordLength, &unit);
      if (n == 0) {
        FUZZ_CHECK_EQ(st.resumeOffset, 0);
        FUZZ_CHECK(st.partialLength >= 0 && st.partialLength <= static_cast<int>(kLimit));
        break;
      }
      FUZZ_CHECK(n > 0 && n <= static_cast<int>(kLimit));
      FUZZ_CHECK(unit == reassembly.data());
      FUZZ_CHECK(st.resumeOffset > before && st.resumeOffset <= length);
      FUZZ_CHECK_EQ(st.partialLength, 0);
      units.emplace_back(unit, static_cast<size_t>(n));
    }
  }
  return units;
}

void checkEncoding(const std::string& unit, const std::string& encoded) {
  FUZZ_CHECK(encoded.size() <= static_cast<size_t>(escapedUnitCapacity(static_cast<int>(unit.size()))));
  FUZZ_CHECK(encoded.size() >= 2 && static_cast<unsigned char>(encoded.front()) == kFlag &&
             static_cast<unsigned char>(encoded.back()) == kFlag);
  const std::string_view body(encoded.data() + 1, encoded.size() - 2);
  FUZZ_CHECK(body.find(static_cast<char>(kFlag)) == std::string_view::npos);

  // Stepping k decoded bytes from the body's start lands where byte k is encoded.
  const auto* start = reinterpret_cast<const unsigned char*>(body.data());
  const auto* end = start + body.size();
  size_t pos = 0;
  for (size_t k = 0; k <= unit.size(); ++k) {
    const unsigned count = static_cast<unsigned>(k);
    if (k < 64 || k == unit.size()) {
      FUZZ_CHECK(stepForwardThroughEncodedPacket(start, count) == start + pos);
      FUZZ_CHECK(stepForwardWithin(start, end, count) == start + pos);
    }
    if (k < unit.size()) pos += (body[pos] == static_cast<char>(kEscape)) ? 2 : 1;
  }
  FUZZ_CHECK_EQ(pos, body.size());
  // One step past the end does not fit.
  FUZZ_CHECK(stepForwardWithin(start, end, static_cast<unsigned>(unit.size()) + 1) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static std::vector<char> reassembly(kLimit);
  const bool roundTrip = in.ConsumeBool();
  const bool oversized = fuzzsupport::exploresOversized(in);
  const size_t maxRun = fuzzsupport::longestRun(oversized);
  const size_t maxStream = fuzzsupport::longestStream(oversized);
  const size_t maxPiece = in.ConsumeIntegralInRange<size_t>(oversized ? 4096 : 1, 65535);

  if (!roundTrip) {
    // Any stream: the decoder and the model agree, in one piece and in many.
    const std::string stream = fuzzsupport::streamFrom(in, maxStream, maxRun);
    if (stream.empty()) return 0;
    const std::vector<size_t> sizes = fuzzsupport::pieceSizes(in, stream.size(), maxPiece, oversized);
    const std::vector<std::string> want = modelDecode(stream);
    FUZZ_CHECK_EQ(decodeInPieces(stream, sizes, reassembly), want);
    return 0;
  }

  // Units of the fuzzer's choice, encoded back to back.
  std::vector<std::string> units;
  std::vector<std::string> want;
  std::string stream;
  while (in.remaining_bytes() > 0 && stream.size() < maxStream && units.size() < 64) {
    std::string unit = in.ConsumeIntegralInRange<int>(0, 7) == 0
                           ? std::string(in.ConsumeIntegralInRange<size_t>(0, maxRun), in.ConsumeIntegral<char>())
                           : in.ConsumeRandomLengthString(256);
    std::string encoded(static_cast<size_t>(escapedUnitCapacity(static_cast<int>(unit.size()))), '\0');
    const int n = encode_packet(unit.data(), static_cast<int>(unit.size()), encoded.data());
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= encoded.size());
    encoded.resize(static_cast<size_t>(n));
    checkEncoding(unit, encoded);
    stream += encoded;
    if (!unit.empty() && unit.size() <= kLimit) want.push_back(unit);
    units.push_back(std::move(unit));
  }
  if (stream.empty()) return 0;
  const std::vector<size_t> sizes = fuzzsupport::pieceSizes(in, stream.size(), maxPiece, oversized);
  FUZZ_CHECK_EQ(decodeInPieces(stream, sizes, reassembly), want);
  return 0;
}
