// PPP numbers and the frame header: protocol numbers, control-packet codes, option walking.
//
// A PPP frame as this engine sees it (after async deframing, or as one unit in sync mode) is
//   [FF 03] protocol(1 or 2 bytes) information
// The address and control bytes are absent when the peer compresses them (ACFC), the protocol is a
// single byte when it compresses that (PFC). Frames are accepted in either form whatever was
// negotiated, as the kernel's PPP code does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ppp {

using Bytes = std::span<const uint8_t>;

inline constexpr uint16_t kProtoIpv4 = 0x0021;
inline constexpr uint16_t kProtoIpv6 = 0x0057;
inline constexpr uint16_t kProtoLcp = 0xC021;
inline constexpr uint16_t kProtoIpcp = 0x8021;
inline constexpr uint16_t kProtoIpv6cp = 0x8057;

inline constexpr uint8_t kAllStations = 0xFF;
inline constexpr uint8_t kUnnumberedInfo = 0x03;

// Codes of control packets. LCP uses all of them, the network control protocols only 1 to 7.
enum Code : uint8_t {
  kConfReq = 1,
  kConfAck = 2,
  kConfNak = 3,
  kConfRej = 4,
  kTermReq = 5,
  kTermAck = 6,
  kCodeRej = 7,
  kProtRej = 8,
  kEchoReq = 9,
  kEchoRep = 10,
  kDiscardReq = 11,
  kIdentification = 12,
  kTimeRemaining = 13,
};

// code, identifier, 16-bit length
inline constexpr size_t kControlHeaderSize = 4;
// The MRU every peer must accept before LCP says otherwise, and the smallest one we agree to.
inline constexpr uint16_t kDefaultMru = 1500;
inline constexpr uint16_t kMinMru = 128;

struct Frame {
  uint16_t protocol = 0;
  Bytes info;
};

// Splits a frame into protocol and information; nothing when the header is malformed (FF not
// followed by 03, a protocol number whose low byte is even, or nothing after the header).
[[nodiscard]] std::optional<Frame> parseFrame(Bytes frame);

// Writes the header of a frame (address/control unless `acfc`, the protocol in one byte when `pfc`
// allows and the number fits) and returns its length (at most 4).
size_t writeFrameHeader(uint16_t protocol, bool acfc, bool pfc, uint8_t* out);

struct ControlPacket {
  uint8_t code = 0;
  uint8_t id = 0;
  Bytes data;  // what follows the 4-byte header, bounded by the packet's own length field
};

// Reads a control packet; nothing when it is shorter than its header or than its length field says.
// Bytes beyond the length field are padding and are dropped.
[[nodiscard]] std::optional<ControlPacket> parseControl(Bytes info);

// One configuration option: type, total length (2 + value), value.
struct Option {
  uint8_t type = 0;
  Bytes value;
  Bytes whole;  // type and length bytes included
};

// Walks the options of a Configure packet. next() yields options until the data ends; malformed()
// tells whether it stopped at an option whose length is below 2 or runs past the data (rest() is
// then the undecodable remainder).
class OptionReader {
 public:
  explicit OptionReader(Bytes data) : rest_(data) {}
  [[nodiscard]] std::optional<Option> next();
  [[nodiscard]] bool malformed() const { return malformed_; }
  [[nodiscard]] Bytes rest() const { return rest_; }

 private:
  Bytes rest_;
  bool malformed_ = false;
};

// Big-endian field access on option values and packets.
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t get64(const uint8_t* p) { return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}

// A bounded writer over a caller's buffer; writes that do not fit are dropped and mark it full.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  void u8(uint8_t v) {
    if (room(1)) out_[len_++] = v;
  }
  void u16(uint16_t v) {
    if (!room(2)) return;
    put16(&out_[len_], v);
    len_ += 2;
  }
  void u32(uint32_t v) {
    if (!room(4)) return;
    put32(&out_[len_], v);
    len_ += 4;
  }
  void u64(uint64_t v) {
    if (!room(8)) return;
    put64(&out_[len_], v);
    len_ += 8;
  }
  void bytes(Bytes b);
  // Options of the usual shapes: no value, 16, 32 or 64 bits.
  void option(uint8_t type) { header(type, 2); }
  void option16(uint8_t type, uint16_t v) {
    header(type, 4);
    u16(v);
  }
  void option32(uint8_t type, uint32_t v) {
    header(type, 6);
    u32(v);
  }
  void option64(uint8_t type, uint64_t v) {
    header(type, 10);
    u64(v);
  }
  void rewind(size_t to) { len_ = to < len_ ? to : len_; }
  [[nodiscard]] size_t size() const { return len_; }
  [[nodiscard]] bool overflowed() const { return overflow_; }
  [[nodiscard]] Bytes written() const { return {out_.data(), len_}; }

 private:
  void header(uint8_t type, uint8_t length) {
    u8(type);
    u8(length);
  }
  bool room(size_t n) {
    if (out_.size() - len_ >= n) return true;
    overflow_ = true;
    return false;
  }
  std::span<uint8_t> out_;
  size_t len_ = 0;
  bool overflow_ = false;
};

}  // namespace ppp
