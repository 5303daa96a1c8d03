/*
 * Frame and packet plumbing. It parses and writes frame headers, reads control packets bounded by
 * their length field, walks configuration options, and copies raw bytes into a Writer.
 */
#include "core/ppp/protocol.h"

#include <cstring>

namespace ppp {

std::optional<Frame> parseFrame(Bytes frame) {
  size_t pos = 0;
  if (!frame.empty() && frame[0] == kAllStations) {
    if (frame.size() < 2 || frame[1] != kUnnumberedInfo) return std::nullopt;
    pos = 2;
  }
  if (pos >= frame.size()) return std::nullopt;
  Frame f;
  // An odd first byte is a one-byte protocol (PFC), so 21 gives IPv4. Otherwise two bytes are
  // read, and the second must be odd: C0 21 gives LCP.
  if (frame[pos] & 1) {
    f.protocol = frame[pos];
    pos += 1;
  } else {
    if (pos + 2 > frame.size() || !(frame[pos + 1] & 1)) return std::nullopt;
    f.protocol = get16(&frame[pos]);
    pos += 2;
  }
  f.info = frame.subspan(pos);
  return f;
}

size_t writeFrameHeader(uint16_t protocol, bool acfc, bool pfc, uint8_t* out) {
  size_t n = 0;
  if (!acfc) {
    out[n++] = kAllStations;
    out[n++] = kUnnumberedInfo;
  }
  // Only numbers below 0x100 are compressed. 0x0021 takes one byte, while 0xC021 always takes two.
  if (pfc && protocol < 0x100) {
    out[n++] = static_cast<uint8_t>(protocol);
  } else {
    put16(out + n, protocol);
    n += 2;
  }
  return n;
}

std::optional<ControlPacket> parseControl(Bytes info) {
  if (info.size() < kControlHeaderSize) return std::nullopt;
  const size_t length = get16(&info[2]);
  // The length field counts the header too, so any value under 4 is rejected.
  if (length < kControlHeaderSize || length > info.size()) return std::nullopt;
  return ControlPacket{info[0], info[1], info.subspan(kControlHeaderSize, length - kControlHeaderSize)};
}

std::optional<Option> OptionReader::next() {
  if (rest_.empty() || malformed_) return std::nullopt;
  // Once malformed, the reader stays stopped, and rest_ keeps the undecodable option onward.
  if (rest_.size() < 2 || rest_[1] < 2 || rest_[1] > rest_.size()) {
    malformed_ = true;
    return std::nullopt;
  }
  const size_t len = rest_[1];
  Option o{rest_[0], rest_.subspan(2, len - 2), rest_.first(len)};
  rest_ = rest_.subspan(len);
  return o;
}

void Writer::bytes(Bytes b) {
  // All or nothing: a run that does not fit writes no bytes.
  if (!room(b.size())) return;
  if (!b.empty()) std::memcpy(&out_[len_], b.data(), b.size());
  len_ += b.size();
}

}  // namespace ppp
