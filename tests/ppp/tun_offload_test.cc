/*
 * Tests cutTunFrame and TcpCoalescer, the two directions of tun offloads. cutTunFrame takes a
 * frame read from a tun device: a virtio-net header followed by one IP packet. It either cuts a
 * GSO TCP packet into segments no larger than the MTU, each with its own lengths, ids, sequence
 * numbers, flags and checksums, or it completes a checksum left to the device. Frames it cannot
 * accept give Malformed or Unsupported and hand nothing on. TcpCoalescer joins runs of segments
 * that continue one TCP stream into one GSO frame written through a FrameWriter, and passes
 * everything else unchanged and in order. tcpFrame builds input frames and sum16 and fold check
 * checksums independently, while the coalescer tests cut every joined frame back with cutTunFrame
 * and expect the very segments that went in.
 */
#include "core/ppp/tun_offload.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/ppp/protocol.h"

namespace {

using Buf = std::vector<uint8_t>;
using ppp::CutResult;

// Bits of the TCP flags byte, byte 13 of the TCP header.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// Checksums summed the plain way, 16 bits at a time, apart from the code under test.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Sums big-endian words. An odd last byte counts as the high half of a zero-padded word, so
  // bytes 12 34 56 add 0x1234 + 0x5600. Passing `sum` lets several ranges be added in turn.
  for (size_t i = 0; i + 1 < n; i += 2) sum += ppp::get16(p + i);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}
// Only folds carries back in and does not invert, so a range that includes a correct checksum
// field folds to 0xFFFF.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
// 0xFFFF for a packet whose checksum field is right.
uint16_t tcpSum(const Buf& p, bool ipv6, size_t ipHeader) {
  const size_t tcpLength = p.size() - ipHeader;
  // Pseudo-header: the two addresses (32 bytes at offset 8 for IPv6, 8 bytes at offset 12 for
  // IPv4), then the protocol and the TCP length. After that come the whole TCP header and payload,
  // checksum field included.
  uint32_t sum = ipv6 ? sum16(&p[8], 32) : sum16(&p[12], 8);
  sum += IPPROTO_TCP + static_cast<uint32_t>(tcpLength);
  return fold(sum16(&p[ipHeader], tcpLength, sum));
}

struct Collect final : ppp::PacketTaker {
  // Copies each packet into its own buffer so it can be checked after the call returns.
  void take(std::span<const uint8_t> packet) override { packets.emplace_back(packet.begin(), packet.end()); }
  std::vector<Buf> packets;
};

struct TcpShape {
  // The defaults give IPv4 with no options, ACK only, sequence 1000 and IP id 7.
  bool ipv6 = false;
  size_t ipOptions = 0;   // bytes of IPv4 options (a multiple of 4)
  size_t tcpOptions = 0;  // bytes of TCP options (a multiple of 4)
  uint8_t flags = kAck;
  uint32_t sequence = 1000;
  uint16_t id = 7;
};

// IPv6 headers are taken as the fixed 40 bytes, with no extension headers.
size_t ipHeaderOf(const TcpShape& s) { return s.ipv6 ? 40 : 20 + s.ipOptions; }

// A TCP packet as the stack hands it to a device with offloads: a virtio-net header asking for
// segments of `gsoSize` (none when 0), the checksum left to the device (the field holds junk the
// device must not rely on), the payload a counting pattern.
Buf tcpFrame(const TcpShape& s, size_t payload, uint16_t gsoSize) {
  const size_t ip = ipHeaderOf(s);
  const size_t tcp = 20 + s.tcpOptions;
  // Frame layout: the virtio-net header, then the IP header, TCP header and payload with no gaps.
  Buf f(ppp::kVnetHeaderSize + ip + tcp + payload);
  uint8_t* p = &f[ppp::kVnetHeaderSize];
  const size_t total = ip + tcp + payload;
  if (s.ipv6) {
    p[0] = 0x60;
    // The IPv6 payload length counts only the TCP header and payload. Byte 6 is the next header
    // and byte 7 the hop limit, and the two addresses get distinct counting bytes.
    ppp::put16(p + 4, static_cast<uint16_t>(tcp + payload));
    p[6] = IPPROTO_TCP;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0x20 + i), p[24 + i] = static_cast<uint8_t>(0xA0 + i);
  } else {
    // Version goes in the high nibble and header length, in 32-bit words, in the low one: 8 bytes
    // of options give 28 bytes, 7 words, 0x47.
    p[0] = static_cast<uint8_t>(0x40 | ip / 4);
    ppp::put16(p + 2, static_cast<uint16_t>(total));
    ppp::put16(p + 4, s.id);
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = IPPROTO_TCP;
    ppp::put32(p + 12, 0x0A090002);
    ppp::put32(p + 16, 0x0A140001);
    for (size_t i = 20; i < ip; ++i) p[i] = 1;  // no-operation options
    // Summed while the checksum field still holds the vector's zeros, then inverted, so the stored
    // header checksum is right.
    ppp::put16(p + 10, static_cast<uint16_t>(~fold(sum16(p, ip))));
  }
  uint8_t* t = p + ip;
  ppp::put16(t, 40000);
  ppp::put16(t + 2, 5201);
  ppp::put32(t + 4, s.sequence);
  ppp::put32(t + 8, 555);
  // Data offset in 32-bit words goes in the high nibble; the division binds before the shift. 12
  // option bytes give 32 bytes, 8 words, 0x80.
  t[12] = static_cast<uint8_t>(tcp / 4 << 4);
  t[13] = s.flags;
  ppp::put16(t + 14, 64000);
  // The checksum field starts as junk, and only non-GSO frames overwrite it below.
  ppp::put16(t + 16, 0xBEEF);
  // The option bytes are not all no-operations, so segments must carry them over byte for byte to
  // pass the options comparison in the tests.
  for (size_t i = 20; i < tcp; ++i) t[i] = static_cast<uint8_t>(i == 20 ? 8 : 0x11);  // an option with a body
  // The byte value depends on position, so the rebuilt-stream check notices payload placed at the
  // wrong offset.
  for (size_t i = 0; i < payload; ++i) t[tcp + i] = static_cast<uint8_t>(i * 7 + i / 251);
  // Asks for checksum completion and names the segment type unless gsoSize is 0. It places the
  // checksum at offset 16 of the TCP header, which starts `ip` bytes into the packet.
  ppp::VnetHeader h;
  h.flags = ppp::vnet::kNeedsChecksum;
  h.gsoType = gsoSize == 0 ? ppp::vnet::kGsoNone : s.ipv6 ? ppp::vnet::kGsoTcpV6 : ppp::vnet::kGsoTcpV4;
  h.headerLength = static_cast<uint16_t>(ip + tcp);
  h.gsoSize = gsoSize;
  h.checksumStart = static_cast<uint16_t>(ip);
  h.checksumOffset = 16;
  ppp::writeVnetHeader(h, f.data());
  // A GSO frame keeps junk in the field, so each segment's checksum must be computed from scratch.
  // A single packet gets the pseudo-header sum that the device is expected to finish.
  if (gsoSize == 0) {
    // What the stack leaves in the field for the device: the pseudo-header's sum.
    uint32_t sum = s.ipv6 ? sum16(p + 8, 32) : sum16(p + 12, 8);
    ppp::put16(t + 16, fold(sum + IPPROTO_TCP + static_cast<uint32_t>(tcp + payload)));
  }
  return f;
}

struct SegmentCase {
  const char* name;
  TcpShape shape;
  size_t payload;
  uint16_t gsoSize;
  // An mtu of 0 means no limit: the cases with 0 expect segments of exactly gsoSize, and the size
  // check below is skipped for them.
  size_t mtu;
  size_t expectedSegment;  // payload bytes per segment but the last
};

TEST(CutTunFrame, SegmentsAreCompleteTcpPacketsThatRebuildTheStream) {
  // Segment size is the smaller of gsoSize and mtu minus headers. In the fifth case 1280 − (20 +
  // 32) = 1228, which is below 1448. In the second and third cases 28 + 32 + 1188 fills 1248 bytes
  // and 40 + 32 + 1208 fills exactly 1280.
  const SegmentCase cases[] = {
      {"ipv4 plain, gso size not dividing the payload", {}, 3500, 1000, 0, 1000},
      {"ipv4 with IP and TCP options, all flags", {.ipOptions = 8, .tcpOptions = 12, .flags = kFin | kPsh | kCwr | kAck},
       4 * 1188 + 3, 1188, 1280, 1188},
      {"ipv6 with timestamps, exact multiple", {.ipv6 = true, .tcpOptions = 12, .flags = kPsh | kAck | kCwr}, 3 * 1208,
       1208, 1280, 1208},
      {"odd gso size: odd-length segments", {.flags = kFin | kAck}, 2000, 333, 0, 333},
      {"mtu smaller than gso size + headers cuts shorter", {.tcpOptions = 12}, 5000, 1448, 1280, 1280 - 52},
      {"sequence and id wrap around", {.sequence = 0xFFFFFC00, .id = 0xFFFE}, 4000, 1000, 0, 1000},
      {"payload within one segment", {.ipv6 = true, .flags = kFin | kPsh | kAck}, 600, 1208, 1280, 1208},
      {"no offload asked, checksum left to the device", {.flags = kSyn}, 100, 0, 1280, 100},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    Buf frame = tcpFrame(c.shape, c.payload, c.gsoSize);
    // Copied before the call, so the checks below do not depend on what cutTunFrame leaves in
    // `frame`.
    const Buf original(frame.begin() + ppp::kVnetHeaderSize, frame.end());
    const size_t ip = ipHeaderOf(c.shape);
    const size_t headers = ip + 20 + c.shape.tcpOptions;
    Collect got;
    ASSERT_EQ(ppp::cutTunFrame(frame, c.mtu, got), CutResult::Ok);
    // Rounds up: 3500 bytes in 1000-byte segments give 4, the last one 500 long.
    const size_t count = (c.payload + c.expectedSegment - 1) / c.expectedSegment;
    ASSERT_EQ(got.packets.size(), count);
    Buf stream;
    for (size_t k = 0; k < count; ++k) {
      SCOPED_TRACE(k);
      const Buf& p = got.packets[k];
      const size_t length = k + 1 < count ? c.expectedSegment : c.payload - k * c.expectedSegment;
      ASSERT_EQ(p.size(), headers + length);
      if (c.mtu) {
        EXPECT_LE(p.size(), c.mtu);
      }
      // Everything but lengths, ids, sequence numbers, flags and checksums as in the original.
      if (c.shape.ipv6) {
        // The IPv6 payload length is recomputed per segment. Next header, hop limit and addresses
        // (bytes 6 to 40) must be as before.
        EXPECT_EQ(ppp::get16(&p[4]), p.size() - 40);
        EXPECT_TRUE(std::equal(&p[6], &p[40], &original[6]));
      } else {
        EXPECT_EQ(ppp::get16(&p[2]), p.size());
        // Ids count up from the first and wrap at 16 bits: in the wrap case they run 0xFFFE,
        // 0xFFFF, 0, 1.
        EXPECT_EQ(ppp::get16(&p[4]), static_cast<uint16_t>(c.shape.id + k));
        // Folding the whole header, checksum field included, gives 0xFFFF only when the recomputed
        // checksum is right.
        EXPECT_EQ(fold(sum16(p.data(), ip)), 0xFFFF) << "IPv4 header checksum";
        EXPECT_TRUE(std::equal(&p[12], &p[ip], &original[12]));
      }
      // Each segment starts where the previous one's data ended, modulo 2^32: 0xFFFFFC00 + 2000
      // wraps to 0x3D0.
      EXPECT_EQ(ppp::get32(&p[ip + 4]), static_cast<uint32_t>(c.shape.sequence + k * c.expectedSegment));
      uint8_t flags = c.shape.flags;
      // FIN and PSH stay only on the last segment and CWR only on the first. ACK and the other
      // bits stay on all of them.
      if (k + 1 < count) flags &= static_cast<uint8_t>(~(kFin | kPsh));
      if (k > 0) flags &= static_cast<uint8_t>(~kCwr);
      EXPECT_EQ(p[ip + 13], flags);
      // The window is copied. The checksum at bytes 16 and 17 is skipped, and the urgent pointer
      // and options must then match.
      EXPECT_TRUE(std::equal(&p[ip + 14], &p[ip + 16], &original[ip + 14]));
      EXPECT_TRUE(std::equal(&p[ip + 18], &p[headers], &original[ip + 18])) << "TCP options";
      // This must hold even for GSO frames, whose field started as junk.
      EXPECT_EQ(tcpSum(p, c.shape.ipv6, ip), 0xFFFF) << "TCP checksum";
      // The payloads joined in order must give back exactly the unsplit payload.
      stream.insert(stream.end(), p.begin() + static_cast<std::ptrdiff_t>(headers), p.end());
    }
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), original.begin() + static_cast<std::ptrdiff_t>(headers),
                           original.end()));
    EXPECT_EQ(stream.size(), c.payload);
  }
}

TEST(CutTunFrame, ChecksumLeftToTheDeviceIsCompletedForAnyProtocol) {
  // UDP over IPv4, 13 bytes of payload (odd), the field holding the pseudo-header's sum.
  Buf f(ppp::kVnetHeaderSize + 20 + 8 + 13);
  uint8_t* p = &f[ppp::kVnetHeaderSize];
  p[0] = 0x45;
  // 41 = 20 + 8 + 13. The UDP length at byte 24 is 21: its header plus the odd-length payload.
  ppp::put16(p + 2, 41);
  p[9] = IPPROTO_UDP;
  ppp::put32(p + 12, 0xC0000201);
  ppp::put32(p + 16, 0xC0000202);
  ppp::put16(p + 20, 53);
  ppp::put16(p + 22, 5353);
  ppp::put16(p + 24, 21);
  for (int i = 0; i < 13; ++i) p[28 + i] = static_cast<uint8_t>(0xF0 + i);
  // Pre-loads the UDP checksum field with the pseudo-header sum, as the stack does when it leaves
  // the checksum to the device.
  ppp::put16(p + 26, fold(sum16(p + 12, 8) + IPPROTO_UDP + 21));
  // checksumStart 20 is where UDP begins and offset 6 is its checksum field. The fields not named
  // keep their defaults, which means no GSO.
  ppp::writeVnetHeader({.flags = ppp::vnet::kNeedsChecksum, .checksumStart = 20, .checksumOffset = 6}, f.data());
  Collect got;
  ASSERT_EQ(ppp::cutTunFrame(f, 1280, got), CutResult::Ok);
  ASSERT_EQ(got.packets.size(), 1u);
  const Buf& out = got.packets[0];
  ASSERT_EQ(out.size(), 41u);
  // The completed packet verifies over the pseudo-header and all 21 UDP bytes, which exercises the
  // odd trailing byte.
  EXPECT_EQ(fold(sum16(&out[20], 21, sum16(&out[12], 8) + IPPROTO_UDP + 21)), 0xFFFF);

  // A packet with nothing left to do passes untouched.
  Buf plain(f);
  // A header with default fields asks for nothing, so the packet must come out byte for byte as it
  // went in.
  ppp::writeVnetHeader({}, plain.data());
  const Buf before(plain.begin() + ppp::kVnetHeaderSize, plain.end());
  Collect same;
  ASSERT_EQ(ppp::cutTunFrame(plain, 1280, same), CutResult::Ok);
  ASSERT_EQ(same.packets.size(), 1u);
  EXPECT_EQ(same.packets[0], before);
}

TEST(CutTunFrame, FramesThatDoNotCheckOutAreDroppedWhole) {
  struct Bad {
    const char* name;
    CutResult expected;
    // Damages a frame that is otherwise valid.
    void (*spoil)(Buf& frame);
    // The frame's headers take 40 bytes, so the last case's mtu of 40 leaves no room for payload.
    size_t mtu = 1280;
  };
  // Offset of the IP packet in the frame. The bytes before it are the virtio-net header, whose
  // byte 0 holds flags, 1 the GSO type, 4 and 5 the GSO size, 6 the checksum start and 8 the
  // checksum offset, as the case names show.
  constexpr size_t v = ppp::kVnetHeaderSize;
  auto header = [](Buf& f) { return ppp::readVnetHeader(f.data()); };
  // Worked values: 0x44 declares a 16-byte IPv4 header, and 0x4F a 60-byte one in a 50-byte
  // packet. 0x2000 in the fragment field sets more-fragments. A TCP data offset of 0x40 is 16
  // bytes, and 0xF0 is 60 bytes where only 50 follow the IP header. 40 bytes is the headers with
  // no payload.
  const Bad cases[] = {
      {"shorter than the header", CutResult::Malformed, [](Buf& f) { f.resize(ppp::kVnetHeaderSize - 1); }},
      {"segmentation without checksum offload", CutResult::Malformed, [](Buf& f) { f[0] = 0; }},
      {"gso size 0", CutResult::Malformed, [](Buf& f) { f[4] = f[5] = 0; }},
      {"unknown header flag", CutResult::Unsupported, [](Buf& f) { f[0] |= 4; }},
      {"UDP segmentation", CutResult::Unsupported, [](Buf& f) { f[1] = 3; }},
      {"IPv4 total length not the packet's", CutResult::Malformed, [](Buf& f) { ppp::put16(&f[v + 2], 1000); }},
      {"truncated read", CutResult::Malformed, [](Buf& f) { f.resize(f.size() - 1); }},
      {"IPv4 header length below 5", CutResult::Malformed, [](Buf& f) { f[v] = 0x44; }},
      {"IPv4 header beyond the packet", CutResult::Malformed, [](Buf& f) { f[v] = 0x4F, f.resize(v + 50), ppp::put16(&f[v + 2], 50); }},
      {"not TCP", CutResult::Malformed, [](Buf& f) { f[v + 9] = IPPROTO_UDP; }},
      {"a fragment", CutResult::Malformed, [](Buf& f) { ppp::put16(&f[v + 6], 0x2000); }},
      {"IPv6 packet under an IPv4 request", CutResult::Malformed, [](Buf& f) { f[v] = 0x65; }},
      {"TCP data offset below 5", CutResult::Malformed, [](Buf& f) { f[v + 20 + 12] = 0x40; }},
      {"TCP header beyond the packet", CutResult::Malformed, [](Buf& f) { f[v + 20 + 12] = 0xF0, f.resize(v + 70), ppp::put16(&f[v + 2], 70); }},
      {"no payload", CutResult::Malformed, [](Buf& f) { f.resize(v + 40), ppp::put16(&f[v + 2], 40); }},
      {"checksum start not at TCP", CutResult::Malformed, [](Buf& f) { f[6] = 24; }},
      {"checksum offset not TCP's", CutResult::Malformed, [](Buf& f) { f[8] = 6; }},
      {"mtu no larger than the headers", CutResult::Malformed, [](Buf&) {}, 40},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same valid IPv4 frame, 3000 bytes cut at 1000, so the one change
    // is what gets refused.
    Buf f = tcpFrame({}, 3000, 1000);
    ASSERT_EQ(header(f).gsoType, ppp::vnet::kGsoTcpV4);
    c.spoil(f);
    Collect got;
    EXPECT_EQ(ppp::cutTunFrame(f, c.mtu, got), c.expected);
    // A refused frame hands on nothing, not even the segments that would have been fine.
    EXPECT_TRUE(got.packets.empty());
  }

  // Next header 0 is an extension header, refused as Unsupported. 0x45 puts an IPv4 version nibble
  // where IPv6 was asked for.
  const Bad ipv6Cases[] = {
      {"IPv6 payload length not the packet's", CutResult::Malformed, [](Buf& f) { ppp::put16(&f[v + 4], 100); }},
      {"IPv6 extension header", CutResult::Unsupported, [](Buf& f) { f[v + 6] = 0; }},
      {"IPv4 packet under an IPv6 request", CutResult::Malformed, [](Buf& f) { f[v] = 0x45; }},
  };
  for (const Bad& c : ipv6Cases) {
    SCOPED_TRACE(c.name);
    Buf f = tcpFrame({.ipv6 = true}, 3000, 1000);
    c.spoil(f);
    Collect got;
    EXPECT_EQ(ppp::cutTunFrame(f, c.mtu, got), c.expected);
    EXPECT_TRUE(got.packets.empty());
  }

  // A checksum to complete outside the packet.
  Buf f = tcpFrame({}, 100, 0);
  ppp::writeVnetHeader({.flags = ppp::vnet::kNeedsChecksum, .checksumStart = 130, .checksumOffset = 16}, f.data());
  Collect got;
  EXPECT_EQ(ppp::cutTunFrame(f, 1280, got), CutResult::Malformed);
  ppp::writeVnetHeader({.flags = ppp::vnet::kNeedsChecksum, .checksumStart = 20, .checksumOffset = 119}, f.data());
  EXPECT_EQ(ppp::cutTunFrame(f, 1280, got), CutResult::Malformed);
  // `got` served both calls and must still be empty.
  EXPECT_TRUE(got.packets.empty());
}

}  // namespace

namespace {

// A finished TCP segment as the appliance would send it: checksums right.
Buf segment(const TcpShape& s, size_t payload, uint8_t fill = 0) {
  // Builds a single non-GSO frame and lets cutTunFrame complete its checksum with no MTU limit, so
  // the segment leaves with right IP and TCP checksums. `fill` shifts the payload bytes so the
  // segments of one run differ.
  Buf f = tcpFrame(s, payload, 0);
  for (size_t i = f.size() - payload; i < f.size(); ++i) f[i] = static_cast<uint8_t>(fill + i);
  Collect done;
  EXPECT_EQ(ppp::cutTunFrame(f, 0, done), CutResult::Ok);
  return done.packets.at(0);
}

struct Frames final : ppp::FrameWriter {
  // Records every header and packet, so tests see how many frames were written and how each was
  // marked.
  void writeFrame(const ppp::VnetHeader& header, std::span<const uint8_t> packet) override {
    headers.push_back(header);
    packets.emplace_back(packet.begin(), packet.end());
  }
  std::vector<ppp::VnetHeader> headers;
  std::vector<Buf> packets;
};

Frames coalesce(const std::vector<Buf>& in) {
  ppp::TcpCoalescer c;
  Frames out;
  // Each packet goes through add, and flush comes last so a run still being gathered is written as
  // well.
  for (const Buf& p : in) c.add(p, out);
  c.flush(out);
  return out;
}

// The run of `sizes` payload bytes from sequence 1000 and id 7 on.
std::vector<Buf> run(TcpShape s, const std::vector<size_t>& sizes) {
  std::vector<Buf> packets;
  for (size_t size : sizes) {
    packets.push_back(segment(s, size, static_cast<uint8_t>(packets.size())));
    // Each next segment continues exactly: its sequence starts past the previous payload and its
    // id is one higher.
    s.sequence += static_cast<uint32_t>(size);
    ++s.id;
  }
  return packets;
}

TEST(TcpCoalescer, RunsOfOneStreamAreJoinedAndCutBackToTheSamePackets) {
  struct Case {
    const char* name;
    TcpShape shape;
    std::vector<size_t> sizes;
    std::vector<size_t> joined;  // segments per frame written
  };
  // With 40 bytes of headers, 46 segments of 1400 make 64440 bytes, and a 47th would make 65840,
  // over the 65535 an IP length field holds, so 50 segments split 46 and 4. A segment shorter than
  // the first may end a run, but a longer one cannot join it.
  const Case cases[] = {
      {"ipv4 with timestamps, shorter last", {.tcpOptions = 12}, {1228, 1228, 1228, 300}, {4}},
      {"ipv6", {.ipv6 = true}, {1220, 1220}, {2}},
      {"a shorter segment ends the run", {}, {1000, 500, 1000, 1000}, {2, 2}},
      {"a longer one starts another", {}, {500, 500, 1000}, {2, 1}},
      {"no more than 64 KiB in one", {}, std::vector<size_t>(50, 1400), {46, 4}},
      {"sequence number wraps", {.sequence = 0xFFFFFA00}, {1000, 1000, 1000}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Buf> in = run(c.shape, c.sizes);
    const Frames out = coalesce(in);
    ASSERT_EQ(out.packets.size(), c.joined.size());
    size_t next = 0;
    for (size_t i = 0; i < out.packets.size(); ++i) {
      SCOPED_TRACE(i);
      const Buf& p = out.packets[i];
      // A joined packet must fit the 16-bit IP length field.
      EXPECT_LE(p.size(), 65535u);
      // A run of one goes out as the plain packet, with no GSO requested.
      if (c.joined[i] == 1) {
        EXPECT_EQ(out.headers[i].gsoType, ppp::vnet::kGsoNone);
        EXPECT_EQ(p, in[next++]);
        continue;
      }
      // The GSO size is the first segment's payload length.
      EXPECT_EQ(out.headers[i].gsoSize, c.sizes[next]);
      EXPECT_EQ(out.headers[i].flags, ppp::vnet::kNeedsChecksum);
      if (!c.shape.ipv6) {
        EXPECT_EQ(fold(sum16(p.data(), 20)), 0xFFFF) << "IPv4 header checksum";
      }
      // Cut as the interface's reader would: the very segments that went in.
      Buf frame(ppp::kVnetHeaderSize);
      ppp::writeVnetHeader(out.headers[i], frame.data());
      frame.insert(frame.end(), p.begin(), p.end());
      Collect back;
      // mtu 0 sets no limit here, so the cut follows only the GSO size.
      ASSERT_EQ(ppp::cutTunFrame(frame, 0, back), CutResult::Ok);
      ASSERT_EQ(back.packets.size(), c.joined[i]);
      // The cut segments must equal the inputs byte for byte, ids, flags and checksums included.
      for (const Buf& b : back.packets) EXPECT_EQ(b, in[next++]);
    }
    // Every input packet must be accounted for, in order.
    EXPECT_EQ(next, in.size());
  }
}

TEST(TcpCoalescer, SegmentsThatDoNotContinueTheRunExactlyGoOutAsTheyCame) {
  // The second of two 1000-byte segments differs: in its shape, or in a byte changed afterwards
  // (checksums made before).
  struct Case {
    const char* name;
    void (*shape)(TcpShape& second);
    void (*bytes)(Buf& second);
    // 2 means the second segment went out apart from the first; 1 means it was joined.
    size_t frames = 2;
  };
  // Byte offsets in an IPv4 packet without options: 22 TCP destination port, 28 acknowledgement,
  // 34 window, 8 TTL, 19 last byte of the destination address, 6 fragment field, 11 low byte of
  // the header checksum. `shape` changes are made before the checksums are computed, `bytes`
  // changes after.
  const Case cases[] = {
      {"other port", nullptr, [](Buf& p) { ppp::put16(&p[22], 1); }},
      {"other acknowledgement", nullptr, [](Buf& p) { ppp::put32(&p[28], 9); }},
      {"other window", nullptr, [](Buf& p) { ppp::put16(&p[34], 9); }},
      {"other TTL", nullptr, [](Buf& p) { p[8] = 3; }},
      {"other address", nullptr, [](Buf& p) { p[19] = 9; }},
      {"a fragment", nullptr, [](Buf& p) { ppp::put16(&p[6], 0x2000); }},
      {"bad TCP checksum", nullptr, [](Buf& p) { p[p.size() - 1] ^= 1; }},
      {"bad IPv4 header checksum", nullptr, [](Buf& p) { p[11] ^= 1; }},
      {"sequence gap", [](TcpShape& s) { s.sequence += 1; }, nullptr},
      {"id not the next", [](TcpShape& s) { s.id += 2; }, nullptr},
      {"FIN", [](TcpShape& s) { s.flags |= kFin; }, nullptr},
      {"SYN", [](TcpShape& s) { s.flags |= kSyn; }, nullptr},
      {"CWR", [](TcpShape& s) { s.flags |= kCwr; }, nullptr},
      {"URG", [](TcpShape& s) { s.flags |= 0x20; }, nullptr},
      {"no ACK", [](TcpShape& s) { s.flags = kPsh; }, nullptr},
      {"IPv4 options", [](TcpShape& s) { s.ipOptions = 4; }, nullptr},
      {"TCP options differ", [](TcpShape& s) { s.tcpOptions = 4; }, nullptr},
      {"PSH on the last joins and ends the run", [](TcpShape& s) { s.flags |= kPsh; }, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Continues the first segment: sequence 1000 + 1000 and id 7 + 1.
    TcpShape second{.sequence = 2000, .id = 8};
    if (c.shape) c.shape(second);
    std::vector<Buf> in = {segment({}, 1000), segment(second, 1000)};
    if (c.bytes) c.bytes(in[1]);
    const Frames out = coalesce(in);
    ASSERT_EQ(out.packets.size(), c.frames);
    if (c.frames == 2) {
      EXPECT_EQ(out.packets[0], in[0]);
      EXPECT_EQ(out.packets[1], in[1]);
      EXPECT_EQ(out.headers[1].gsoType, ppp::vnet::kGsoNone);
    } else {
      EXPECT_EQ(out.headers[0].gsoType, ppp::vnet::kGsoTcpV4);
      // Byte 33 is the TCP flags byte (20 + 13); the joined frame keeps the last segment's PSH.
      EXPECT_EQ(out.packets[0][33] & kPsh, kPsh);
    }
  }

  // A first segment with a bad checksum is not joined to: the stack drops it and the run starts
  // with the next.
  std::vector<Buf> in = run({}, {1000, 1000, 1000});
  // Flipping the last payload byte breaks the first segment's TCP checksum.
  in[0][in[0].size() - 1] ^= 1;
  const Frames out = coalesce(in);
  ASSERT_EQ(out.packets.size(), 2u);
  EXPECT_EQ(out.packets[0], in[0]);
  EXPECT_EQ(out.headers[1].gsoType, ppp::vnet::kGsoTcpV4);
  // The other two join into one frame: 40 bytes of headers and 2000 of payload.
  EXPECT_EQ(out.packets[1].size(), 40u + 2000);

  // Pure acknowledgements and other protocols pass in order, between runs.
  const std::vector<Buf> mixed = {segment({}, 1000), segment({.sequence = 2000, .id = 8}, 0), segment({}, 10)};
  const Frames passed = coalesce(mixed);
  ASSERT_EQ(passed.packets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(passed.packets[i], mixed[i]);
}

}  // namespace
