#include "core/ppp/tun_offload.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/ppp/protocol.h"

namespace ppp {

namespace {

uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr size_t kIpv4HeaderMin = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpHeaderMin = 20;
constexpr size_t kTcpChecksumOffset = 16;
constexpr size_t kMaxHeaders = 60 + 60;  // the longest IPv4 header and the longest TCP header

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
// The longest packet the coalescer makes: what an IPv4 total length can say.
constexpr size_t kMaxJoined = 65535;

// What a segmentation request was found to be.
struct TcpFrame {
  bool ipv6 = false;
  size_t ipHeader = 0;
  size_t headers = 0;  // IP and TCP
};

// The source and destination addresses, back to back in either IP header.
struct Addresses {
  size_t offset;
  size_t length;
};
constexpr Addresses addressesOf(bool ipv6) { return ipv6 ? Addresses{8, 32} : Addresses{12, 8}; }

// The sum of the pseudo-header of a TCP segment of `tcpLength` bytes between the addresses of `ip`.
uint64_t pseudoHeaderSum(const uint8_t* ip, bool ipv6, size_t tcpLength) {
  const Addresses a = addressesOf(ipv6);
  return addChecksumBytes(IPPROTO_TCP + tcpLength, ip + a.offset, a.length);
}

// The checksum over the TCP segment of `tcpLength` bytes after the IP header and its pseudo-header:
// what goes into the field while it holds 0, and 0 when the field already holds the right value.
uint16_t tcpChecksum(const uint8_t* ip, bool ipv6, size_t ipHeader, size_t tcpLength) {
  // Without IPv4 options the addresses run straight into the TCP header: one sum takes both.
  if (const Addresses a = addressesOf(ipv6); a.offset + a.length == ipHeader)
    return finishChecksum(addChecksumBytes(IPPROTO_TCP + tcpLength, ip + a.offset, a.length + tcpLength));
  return finishChecksum(addChecksumBytes(pseudoHeaderSum(ip, ipv6, tcpLength), ip + ipHeader, tcpLength));
}

// A TCP segment with data that may be joined to others: plain IPv4 (no options, not a fragment) or
// IPv6 without extension headers, lengths that match the packet, ACK with at most PSH beside it.
bool parseCandidate(std::span<const uint8_t> p, TcpCoalescer::Segment& s) {
  if (p.size() < kIpv4HeaderMin + kTcpHeaderMin || p.size() > kMaxJoined) return false;
  if (p[0] == 0x45) {
    if (get16(&p[2]) != p.size() || (get16(&p[6]) & 0x3FFF) != 0 || p[9] != IPPROTO_TCP) return false;
    s.ipv6 = false;
    s.ipHeader = kIpv4HeaderMin;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < kIpv6Header + kTcpHeaderMin || get16(&p[4]) != p.size() - kIpv6Header || p[6] != IPPROTO_TCP)
      return false;
    s.ipv6 = true;
    s.ipHeader = kIpv6Header;
  } else {
    return false;
  }
  const uint8_t* tcp = &p[s.ipHeader];
  const size_t tcpHeader = static_cast<size_t>(tcp[12] >> 4) * 4;
  s.headers = s.ipHeader + tcpHeader;
  if (tcpHeader < kTcpHeaderMin || (tcp[12] & 0x0F) != 0 || p.size() <= s.headers) return false;
  s.flags = tcp[13];
  if ((s.flags & ~kTcpPsh) != kTcpAck) return false;
  s.payload = p.size() - s.headers;
  s.sequence = get32(tcp + 4);
  return true;
}

// True when the IPv4 header checksum (if any) and the TCP checksum are right.
bool checksumsRight(std::span<const uint8_t> p, const TcpCoalescer::Segment& s) {
  if (!s.ipv6 && finishChecksum(addChecksumBytes(0, p.data(), s.ipHeader)) != 0) return false;
  const size_t tcpLength = p.size() - s.ipHeader;
  return tcpChecksum(p.data(), s.ipv6, s.ipHeader, tcpLength) == 0;
}

void setIpv4HeaderChecksum(uint8_t* ip, size_t headerLength) {
  put16(ip + 10, 0);
  put16(ip + 10, finishChecksum(addChecksumBytes(0, ip, headerLength)));
}

bool sameBytes(const uint8_t* a, const uint8_t* b, size_t from, size_t to) {
  return std::memcmp(a + from, b + from, to - from) == 0;
}

CutResult checkTcpFrame(std::span<const uint8_t> p, const VnetHeader& h, TcpFrame& f) {
  const uint8_t type = h.gsoType & ~vnet::kGsoEcn;
  if (!(h.flags & vnet::kNeedsChecksum) || h.gsoSize == 0) return CutResult::Malformed;
  if (type == vnet::kGsoTcpV4) {
    if (p.size() < kIpv4HeaderMin || (p[0] >> 4) != 4) return CutResult::Malformed;
    f.ipHeader = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (f.ipHeader < kIpv4HeaderMin || p.size() < f.ipHeader) return CutResult::Malformed;
    if (p[9] != IPPROTO_TCP || get16(&p[2]) != p.size()) return CutResult::Malformed;
    // A fragment (more to come, or an offset) is never a segmentation request.
    if ((get16(&p[6]) & 0x3FFF) != 0) return CutResult::Malformed;
  } else {
    if (p.size() < kIpv6Header || (p[0] >> 4) != 6) return CutResult::Malformed;
    if (get16(&p[4]) != p.size() - kIpv6Header) return CutResult::Malformed;
    if (p[6] != IPPROTO_TCP) return CutResult::Unsupported;
    f.ipv6 = true;
    f.ipHeader = kIpv6Header;
  }
  if (p.size() < f.ipHeader + kTcpHeaderMin) return CutResult::Malformed;
  const size_t tcpHeader = static_cast<size_t>(p[f.ipHeader + 12] >> 4) * 4;
  f.headers = f.ipHeader + tcpHeader;
  if (tcpHeader < kTcpHeaderMin || p.size() <= f.headers) return CutResult::Malformed;
  if (h.checksumStart != f.ipHeader || h.checksumOffset != kTcpChecksumOffset) return CutResult::Malformed;
  return CutResult::Ok;
}

}  // namespace

VnetHeader readVnetHeader(const uint8_t* p) {
  return VnetHeader{p[0], p[1], getLe16(p + 2), getLe16(p + 4), getLe16(p + 6), getLe16(p + 8)};
}

void writeVnetHeader(const VnetHeader& h, uint8_t* p) {
  p[0] = h.flags;
  p[1] = h.gsoType;
  putLe16(p + 2, h.headerLength);
  putLe16(p + 4, h.gsoSize);
  putLe16(p + 6, h.checksumStart);
  putLe16(p + 8, h.checksumOffset);
}

CutResult cutTunFrame(std::span<uint8_t> frame, size_t mtu, PacketTaker& taker) {
  if (frame.size() < kVnetHeaderSize) return CutResult::Malformed;
  const VnetHeader h = readVnetHeader(frame.data());
  const std::span<uint8_t> p = frame.subspan(kVnetHeaderSize);
  if (h.flags & ~(vnet::kNeedsChecksum | vnet::kDataValid)) return CutResult::Unsupported;

  if (h.gsoType == vnet::kGsoNone) {
    if (h.flags & vnet::kNeedsChecksum) {
      // The field holds the pseudo-header's sum; the device sums from checksumStart to the end.
      const size_t start = h.checksumStart;
      const size_t field = start + h.checksumOffset;
      if (start >= p.size() || field + 2 > p.size()) return CutResult::Malformed;
      const uint16_t check = finishChecksum(addChecksumBytes(0, &p[start], p.size() - start));
      // 0 would mean "no checksum" to UDP; the ones' complement's other zero says the same to TCP.
      put16(&p[field], check == 0 ? 0xFFFF : check);
    }
    taker.take(p);
    return CutResult::Ok;
  }

  const uint8_t type = h.gsoType & ~vnet::kGsoEcn;
  if (type != vnet::kGsoTcpV4 && type != vnet::kGsoTcpV6) return CutResult::Unsupported;
  TcpFrame f;
  if (const CutResult r = checkTcpFrame(p, h, f); r != CutResult::Ok) return r;

  size_t segment = h.gsoSize;
  if (mtu != 0) {
    if (mtu <= f.headers) return CutResult::Malformed;
    segment = std::min(segment, mtu - f.headers);
  }
  const size_t payload = p.size() - f.headers;
  const size_t count = (payload + segment - 1) / segment;

  std::array<uint8_t, kMaxHeaders> headers;
  std::memcpy(headers.data(), p.data(), f.headers);
  const uint8_t* const tcp0 = &headers[f.ipHeader];
  const uint32_t sequence = get32(tcp0 + 4);
  const uint16_t id = f.ipv6 ? 0 : get16(&headers[4]);
  const uint8_t tcpFlags = tcp0[13];

  for (size_t k = 0; k < count; ++k) {
    const size_t length = std::min(segment, payload - k * segment);
    uint8_t* const ip = &p[k * segment];
    if (k > 0) std::memcpy(ip, headers.data(), f.headers);
    uint8_t* const tcp = ip + f.ipHeader;
    const size_t tcpLength = f.headers - f.ipHeader + length;
    if (f.ipv6) {
      put16(ip + 4, static_cast<uint16_t>(tcpLength));
    } else {
      put16(ip + 2, static_cast<uint16_t>(f.headers + length));
      put16(ip + 4, static_cast<uint16_t>(id + k));
      setIpv4HeaderChecksum(ip, f.ipHeader);
    }
    put32(tcp + 4, static_cast<uint32_t>(sequence + k * segment));
    uint8_t flags = tcpFlags;
    if (k + 1 < count) flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (k > 0) flags &= static_cast<uint8_t>(~kTcpCwr);
    tcp[13] = flags;
    put16(tcp + kTcpChecksumOffset, 0);
    put16(tcp + kTcpChecksumOffset, tcpChecksum(ip, f.ipv6, f.ipHeader, tcpLength));
    taker.take(std::span<const uint8_t>(ip, f.headers + length));
  }
  return CutResult::Ok;
}

TcpCoalescer::TcpCoalescer() : held_(std::make_unique<uint8_t[]>(kMaxJoined)) {}

bool TcpCoalescer::joins(std::span<const uint8_t> p, const Segment& s) const {
  if (count_ == 0 || closed_ || s.ipv6 != first_.ipv6 || s.headers != first_.headers) return false;
  if (s.sequence != nextSequence_ || s.payload > first_.payload || length_ + s.payload > kMaxJoined) return false;
  const uint8_t* h = held_.get();
  const uint8_t* q = p.data();
  if (s.ipv6) {
    // Everything but the payload length: traffic class, flow label, hop limit, addresses.
    if (!sameBytes(h, q, 0, 4) || !sameBytes(h, q, 6, kIpv6Header)) return false;
  } else {
    // Everything but the total length, id and header checksum; the id goes up by one a segment.
    if (get16(q + 4) != nextId_ || !sameBytes(h, q, 0, 2) || !sameBytes(h, q, 6, 10) || !sameBytes(h, q, 12, 20))
      return false;
  }
  // Ports, acknowledgement, header length, window, urgent pointer and options.
  const size_t t = s.ipHeader;
  return sameBytes(h + t, q + t, 0, 4) && sameBytes(h + t, q + t, 8, 13) && sameBytes(h + t, q + t, 14, 16) &&
         sameBytes(h + t, q + t, 18, s.headers - t);
}

void TcpCoalescer::hold(std::span<const uint8_t> p, const Segment& s) {
  std::memcpy(held_.get(), p.data(), p.size());
  length_ = p.size();
  count_ = 1;
  first_ = s;
  firstChecked_ = false;
  closed_ = (s.flags & kTcpPsh) != 0;
  nextSequence_ = static_cast<uint32_t>(s.sequence + s.payload);
  nextId_ = s.ipv6 ? 0 : static_cast<uint16_t>(get16(&p[4]) + 1);
}

void TcpCoalescer::add(std::span<const uint8_t> p, FrameWriter& out) {
  Segment s;
  if (!parseCandidate(p, s)) {
    flush(out);
    out.writeFrame(VnetHeader{}, p);
    return;
  }
  if (joins(p, s)) {
    const std::span<const uint8_t> held(held_.get(), length_);
    if (!firstChecked_ && !checksumsRight(held, first_)) {
      // The stack gets to drop it; the new segment may start a run of its own.
      flush(out);
      hold(p, s);
      return;
    }
    firstChecked_ = true;
    if (!checksumsRight(p, s)) {
      flush(out);
      out.writeFrame(VnetHeader{}, p);
      return;
    }
    std::memcpy(held_.get() + length_, &p[s.headers], s.payload);
    length_ += s.payload;
    ++count_;
    nextSequence_ = static_cast<uint32_t>(nextSequence_ + s.payload);
    ++nextId_;
    if (s.flags & kTcpPsh) held_[first_.ipHeader + 13] |= kTcpPsh;
    closed_ = s.payload < first_.payload || (s.flags & kTcpPsh) != 0;
    return;
  }
  flush(out);
  hold(p, s);
}

void TcpCoalescer::flush(FrameWriter& out) {
  if (count_ == 0) return;
  uint8_t* const ip = held_.get();
  const std::span<const uint8_t> packet(ip, length_);
  if (count_ == 1) {
    // As it came: the stack checks it as any other.
    count_ = 0;
    out.writeFrame(VnetHeader{}, packet);
    return;
  }
  const size_t t = first_.ipHeader;
  const size_t tcpLength = length_ - t;
  if (first_.ipv6) {
    put16(ip + 4, static_cast<uint16_t>(tcpLength));
  } else {
    put16(ip + 2, static_cast<uint16_t>(length_));
    setIpv4HeaderChecksum(ip, t);
  }
  // A checksum left to complete holds the pseudo-header's sum, as the stack's own would.
  put16(ip + t + kTcpChecksumOffset, static_cast<uint16_t>(~finishChecksum(pseudoHeaderSum(ip, first_.ipv6, tcpLength))));
  VnetHeader h;
  h.flags = vnet::kNeedsChecksum;
  h.gsoType = first_.ipv6 ? vnet::kGsoTcpV6 : vnet::kGsoTcpV4;
  h.headerLength = static_cast<uint16_t>(first_.headers);
  h.gsoSize = static_cast<uint16_t>(first_.payload);
  h.checksumStart = static_cast<uint16_t>(t);
  h.checksumOffset = kTcpChecksumOffset;
  count_ = 0;
  out.writeFrame(h, packet);
}

}  // namespace ppp
