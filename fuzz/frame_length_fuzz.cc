// The length-prefixed frame decoder on any stream, cut into pieces of any size, with its state
// carried from piece to piece as the relay loop carries it from one TLS read to the next.
//
// Properties:
//  - the units equal those of a simple reader of the whole stream (records of length 0 and records
//    beyond the 64 KiB reassembly buffer give no unit), whatever the cuts;
//  - a unit that lies whole in one piece is handed out where it lies, without a copy; any other
//    unit comes from the reassembly buffer; every call makes progress;
//  - units encoded with encode_packet_simple (in place, as the relay loop does, or moved into
//    place) come back whole and in order.
#include <cstring>
#include <string>
#include <vector>

#include "core/client/frame_codec.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kLimit = kReassemblyBufferSize;

struct Unit {
  std::string bytes;
  size_t offset;  // of the payload in the stream
  bool operator==(const Unit&) const = default;
};

uint32_t bigEndian(std::string_view p) {
  return (uint32_t{static_cast<unsigned char>(p[0])} << 24) | (uint32_t{static_cast<unsigned char>(p[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(p[2])} << 8) | uint32_t{static_cast<unsigned char>(p[3])};
}

std::vector<Unit> modelDecode(std::string_view stream) {
  std::vector<Unit> units;
  size_t at = 0;
  while (stream.size() - at >= 4) {
    const uint64_t length = bigEndian(stream.substr(at, 4));
    at += 4;
    if (stream.size() - at < length) break;
    if (length > 0 && length <= kLimit) units.push_back({std::string(stream.substr(at, length)), at});
    at += length;
  }
  return units;
}

std::vector<std::string> bytesOf(const std::vector<Unit>& units) {
  std::vector<std::string> out;
  for (const Unit& u : units) out.push_back(u.bytes);
  return out;
}

// Decodes `stream` cut into `sizes`; checks each unit's place against where the model found it.
std::vector<std::string> decodeInPieces(const std::string& stream, const std::vector<size_t>& sizes,
                                        const std::vector<Unit>& model, std::vector<char>& reassembly) {
  FrameDecoderState st;
  std::vector<std::string> units;
  size_t offset = 0;
  std::vector<char> piece;
  for (size_t size : sizes) {
    piece.assign(stream.begin() + static_cast<long>(offset), stream.begin() + static_cast<long>(offset + size));
    const int length = static_cast<int>(piece.size());
    st.resumeOffset = 0;
    for (int calls = 0;; ++calls) {
      FUZZ_CHECK(calls <= length + 1);
      const int before = st.resumeOffset;
      char* unit = nullptr;
      const int n = decode_packet_simple(piece.data(), length, reassembly.data(), &st.partialLength,
                                         &st.resumeOffset, &st.escapePending, &st.recordLength, &unit);
      if (n == 0) {
        FUZZ_CHECK_EQ(st.resumeOffset, 0);
        break;
      }
      FUZZ_CHECK(n > 0 && n <= static_cast<int>(kLimit));
      FUZZ_CHECK(st.resumeOffset > before && st.resumeOffset <= length);
      if (units.size() < model.size()) {
        const Unit& want = model[units.size()];
        const bool wholeInPiece = want.offset >= offset && want.offset + want.bytes.size() <= offset + size;
        if (wholeInPiece) {
          FUZZ_CHECK(unit == piece.data() + (want.offset - offset));
        } else {
          FUZZ_CHECK(unit == reassembly.data());
        }
      }
      units.emplace_back(unit, static_cast<size_t>(n));
    }
    offset += size;
  }
  return units;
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

  std::string stream;
  if (!roundTrip) {
    stream = fuzzsupport::streamFrom(in, maxStream, maxRun);
  } else {
    // Records of the fuzzer's choice; the relay loop's way (payload read at offset 4, prefix
    // written in front) and the moving way alternate.
    while (in.remaining_bytes() > 0 && stream.size() < maxStream) {
      const std::string payload =
          in.ConsumeIntegralInRange<int>(0, 7) == 0
              ? std::string(in.ConsumeIntegralInRange<size_t>(0, maxRun), in.ConsumeIntegral<char>())
              : in.ConsumeRandomLengthString(256);
      std::vector<char> buffer(payload.size() + 4 + 8);
      const bool inPlace = in.ConsumeBool();
      const char* src = payload.data();
      if (inPlace) {
        memcpy(buffer.data() + 4, payload.data(), payload.size());
        src = buffer.data() + 4;
      }
      const int n = encode_packet_simple(src, static_cast<int>(payload.size()), buffer.data());
      FUZZ_CHECK_EQ(static_cast<size_t>(n), payload.size() + 4);
      FUZZ_CHECK_EQ(bigEndian(std::string_view(buffer.data(), 4)), payload.size());
      FUZZ_CHECK(memcmp(buffer.data() + 4, payload.data(), payload.size()) == 0);
      stream.append(buffer.data(), static_cast<size_t>(n));
    }
  }
  if (stream.empty()) return 0;
  const std::vector<size_t> sizes = fuzzsupport::pieceSizes(in, stream.size(), maxPiece, oversized);
  const std::vector<Unit> model = modelDecode(stream);
  FUZZ_CHECK_EQ(decodeInPieces(stream, sizes, model, reassembly), bytesOf(model));
  return 0;
}
