#include "core/client/frame_codec.h"

#include <algorithm>
#include <cstring>

#include "core/base/byte_scan.h"
#include "core/log/cvlog.h"

namespace {

constexpr unsigned char kFlag = 0x7E;
constexpr unsigned char kEscape = 0x7D;
constexpr unsigned char kEscapedFlag = 0x5E;
constexpr unsigned char kEscapedEscape = 0x5D;
constexpr unsigned char kEscapeXor = 0x20;  // 7E <-> 5E, 7D <-> 5D

constexpr bool isEscapePartner(unsigned char b) { return b == kEscapedFlag || b == kEscapedEscape; }

// Where the escaped decoder stands between bytes; kept in the caller's recordLength, which this
// encoding does not otherwise need. Zero is the state of a fresh tunnel.
enum EscapedPhase : int {
  kHunting = 0,        // skipping to the next 7E, which opens a unit
  kInUnit = 1,         // collecting a unit's body
  kResyncToFlag = 2,   // after a broken escape: skipping to the next 7E ...
  kResyncSkipOne = 3,  // ... and the byte after it
};

// headerBytes of the length-prefixed decoder, beside 0..3 for a prefix still being collected.
constexpr int kPrefixDone = kLengthPrefixSize;
constexpr int kSkippingOversized = -1;

uint32_t readBigEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void warnOversized(const char* encoding, unsigned long length) {
  CVLOG(CVLOG_WARN, CVLOG_TRAFFIC, "Dropping a %s unit of %lu bytes or more from the server (limit %d)",
        encoding, length, kReassemblyBufferSize);
}

}  // namespace

int encode_packet(const char* in, int length, char* out) {
  if (length < 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  const auto* end = p + length;
  auto* o = reinterpret_cast<unsigned char*>(out);
  *o++ = kFlag;
  o = escapeCopy(p, end, o);
  *o++ = kFlag;
  return static_cast<int>(o - reinterpret_cast<unsigned char*>(out));
}

int encode_packet_simple(const char* in, int length, char* out) {
  if (length < 0) return 0;
  if (length > 0 && in != out + kLengthPrefixSize) std::memmove(out + kLengthPrefixSize, in, static_cast<size_t>(length));
  const auto n = static_cast<uint32_t>(length);
  auto* o = reinterpret_cast<unsigned char*>(out);
  o[0] = static_cast<unsigned char>(n >> 24);
  o[1] = static_cast<unsigned char>(n >> 16);
  o[2] = static_cast<unsigned char>(n >> 8);
  o[3] = static_cast<unsigned char>(n);
  return length + kLengthPrefixSize;
}

int decode_packet(const char* in, int inLength, char* reassembly, int* partialLength, int* resumeOffset,
                  int* escapePending, int* recordLength, char** unit) {
  *unit = reassembly;
  const auto* begin = reinterpret_cast<const unsigned char*>(in);
  const auto* end = begin + std::max(inLength, 0);
  const auto* p = begin + std::clamp(*resumeOffset, 0, std::max(inLength, 0));
  auto* out = reinterpret_cast<unsigned char*>(reassembly);
  int held = *partialLength;
  int phase = *recordLength;
  bool escaping = *escapePending != 0;

  // Appending past the buffer would overrun it: such a unit is dropped and the decoder waits for the
  // next start flag. Hunting from here first meets the dropped unit's end flag, and the next unit's
  // start flag then counts as an empty unit, so the next unit comes out whole.
  auto dropOversized = [&] {
    warnOversized("framed", static_cast<unsigned long>(kReassemblyBufferSize) + 1);
    held = 0;
    escaping = false;
    phase = kHunting;
  };

  while (p < end) {
    if (escaping) {  // the previous chunk ended between 7D and its partner
      escaping = false;
      if (!isEscapePartner(*p)) {
        held = 0;
        phase = kResyncToFlag;  // the skip starts at the partner byte itself
        continue;
      }
      if (held == kReassemblyBufferSize) {
        dropOversized();
        continue;
      }
      out[held++] = *p++ ^ kEscapeXor;
      continue;
    }
    switch (phase) {
      case kHunting:
      case kResyncToFlag: {
        const auto* flag = static_cast<const unsigned char*>(std::memchr(p, kFlag, static_cast<size_t>(end - p)));
        if (flag == nullptr) {
          p = end;
          break;
        }
        p = flag + 1;
        phase = phase == kHunting ? kInUnit : kResyncSkipOne;
        break;
      }
      case kResyncSkipOne:
        ++p;
        phase = kInUnit;
        break;
      default: {  // kInUnit: clean spans and escape pairs until the end flag or the chunk's end
        for (;;) {
          const int room = kReassemblyBufferSize - held;
          const unsigned char* hit = copyUntilByteOf(p, end, out + held, static_cast<size_t>(room), kFlag, kEscape);
          if (hit - p > room) {
            dropOversized();
            break;
          }
          held += static_cast<int>(hit - p);
          p = hit;
          if (p == end) break;
          if (*p == kFlag) {
            ++p;
            if (held == 0) break;  // an empty unit, or the start flag after an end flag
            *partialLength = 0;
            *escapePending = 0;
            *recordLength = kHunting;
            *resumeOffset = static_cast<int>(p - begin);
            return held;
          }
          // 7D: its partner may be in the next chunk.
          if (++p == end) {
            escaping = true;
            break;
          }
          if (!isEscapePartner(*p)) {
            held = 0;
            phase = kResyncToFlag;
            break;
          }
          if (held == kReassemblyBufferSize) {
            dropOversized();
            break;
          }
          out[held++] = *p++ ^ kEscapeXor;
        }
        break;
      }
    }
  }
  *resumeOffset = 0;
  *partialLength = held;
  *escapePending = escaping ? 1 : 0;
  *recordLength = phase;
  return 0;
}

int decode_packet_simple(const char* in, int inLength, char* reassembly, int* partialLength,
                         int* resumeOffset, int* headerBytes, int* recordLength, char** unit) {
  *unit = reassembly;
  const int length = std::max(inLength, 0);
  int pos = std::clamp(*resumeOffset, 0, length);
  int held = *partialLength;
  int header = *headerBytes;
  auto record = static_cast<uint32_t>(*recordLength);

  auto endOfChunk = [&] {
    *resumeOffset = 0;
    *partialLength = held;
    *headerBytes = header;
    *recordLength = static_cast<int>(record);
    return 0;
  };
  auto unitComplete = [&] {
    *resumeOffset = pos;
    *partialLength = 0;
    *headerBytes = 0;
    *recordLength = static_cast<int>(record);
    return static_cast<int>(record);
  };

  for (;;) {
    if (header == kSkippingOversized) {
      const auto skip = std::min(record, static_cast<uint32_t>(length - pos));
      pos += static_cast<int>(skip);
      record -= skip;
      if (record > 0) return endOfChunk();
      header = 0;
      continue;
    }
    if (header < kPrefixDone) {
      const int left = length - pos;
      if (header == 0 && left >= kLengthPrefixSize) {
        record = readBigEndian32(in + pos);
        pos += kLengthPrefixSize;
      } else {
        // The prefix is split: gather it in the reassembly buffer.
        const int take = std::min(kLengthPrefixSize - header, left);
        std::memcpy(reassembly + header, in + pos, static_cast<size_t>(take));
        header += take;
        pos += take;
        held = header;
        if (header < kPrefixDone) return endOfChunk();
        record = readBigEndian32(reassembly);
      }
      // The prefix stays marked until its payload is complete, so a chunk that ends right after the
      // prefix does not make the next chunk's payload look like a new prefix.
      header = kPrefixDone;
      held = 0;
      if (record > static_cast<uint32_t>(kReassemblyBufferSize)) {
        warnOversized("length-prefixed", record);
        header = kSkippingOversized;
        continue;
      }
    }
    const int left = length - pos;
    if (held == 0 && static_cast<uint32_t>(left) >= record) {
      // The whole payload is in this chunk: hand it out where it lies.
      pos += static_cast<int>(record);
      header = 0;
      if (record == 0) continue;  // nothing for pppd; a 0 result would end the chunk early
      *unit = const_cast<char*>(in + pos - static_cast<int>(record));
      return unitComplete();
    }
    const int take = std::min(static_cast<int>(record) - held, left);
    std::memcpy(reassembly + held, in + pos, static_cast<size_t>(take));
    held += take;
    pos += take;
    if (held < static_cast<int>(record)) return endOfChunk();
    held = 0;
    header = 0;
    return unitComplete();
  }
}

namespace {

template <bool Bounded>
const unsigned char* stepOver(const unsigned char* p, const unsigned char* end, unsigned count) {
  if (p == nullptr) return nullptr;
  for (; count > 0; --count) {
    if constexpr (Bounded) {
      if (p >= end || (*p == kEscape && end - p < 2)) return nullptr;
    }
    if (*p == kEscape) {
      if (!isEscapePartner(p[1])) return nullptr;
      p += 2;
    } else {
      ++p;
    }
  }
  return p;
}

}  // namespace

const unsigned char* stepForwardThroughEncodedPacket(const unsigned char* p, unsigned count) {
  return stepOver<false>(p, nullptr, count);
}

const unsigned char* stepForwardWithin(const unsigned char* p, const unsigned char* end, unsigned count) {
  return end ? stepOver<true>(p, end, count) : nullptr;
}
