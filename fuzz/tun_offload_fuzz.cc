// The tun device's offload code: the coalescer, which takes IP packets from the appliance, and the
// cutter, which takes what the kernel hands over (and reads back the coalescer's output).
//
// The first input byte chooses the part:
//  0  packets of the fuzzer's choice through the coalescer: every frame it writes is at most 64 KiB;
//     one without a segmentation note is one of the packets as it came; one with a note is cut
//     back into the packets that went in, and nothing with a wrong checksum was joined; the
//     packets come out whole and in order;
//  1  the same with runs of TCP segments built from the fuzzer's fields (checksums made right
//     unless the fuzzer spoils them after), so the joining itself is reached;
//  2  any frame through the cutter with any MTU: segments of a segmentation request fit the MTU,
//     carry right IPv4 and TCP checksums, and their payloads add up to the request's.
#include <netinet/in.h>

#include <cstring>
#include <span>
#include <vector>

#include "core/ppp/protocol.h"
#include "core/ppp/tun_offload.h"
#include "fuzz/fuzz_support.h"

namespace {

using Buf = std::vector<uint8_t>;

// The checksums summed 16 bits at a time, apart from the code under test.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += ppp::get16(p + i);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}
bool tcpChecksumRight(const Buf& p, bool ipv6, size_t ipHeader) {
  const size_t tcpLength = p.size() - ipHeader;
  uint32_t sum = ipv6 ? sum16(&p[8], 32) : sum16(&p[12], 8);
  return fold(sum16(&p[ipHeader], tcpLength, sum + IPPROTO_TCP + static_cast<uint32_t>(tcpLength))) == 0xFFFF;
}
size_t ipHeaderOf(const Buf& p) { return (p[0] >> 4) == 6 ? 40 : static_cast<size_t>(p[0] & 0x0F) * 4; }

struct Collect final : ppp::PacketTaker {
  void take(std::span<const uint8_t> packet) override { packets.emplace_back(packet.begin(), packet.end()); }
  std::vector<Buf> packets;
};

struct Frames final : ppp::FrameWriter {
  void writeFrame(const ppp::VnetHeader& header, std::span<const uint8_t> packet) override {
    FUZZ_CHECK(packet.size() <= 65535);
    if (header.gsoType == ppp::vnet::kGsoNone) {
      FUZZ_CHECK_EQ(header.flags, 0);
      out.emplace_back(packet.begin(), packet.end());
      return;
    }
    Buf frame(ppp::kVnetHeaderSize);
    ppp::writeVnetHeader(header, frame.data());
    frame.insert(frame.end(), packet.begin(), packet.end());
    Collect back;
    FUZZ_CHECK(ppp::cutTunFrame(frame, 0, back) == ppp::CutResult::Ok);
    FUZZ_CHECK(back.packets.size() >= 2);
    for (Buf& b : back.packets) {
      // Joined only when right: the kernel does not check it again.
      const size_t ip = ipHeaderOf(b);
      if ((b[0] >> 4) == 4) FUZZ_CHECK_EQ(fold(sum16(b.data(), ip)), 0xFFFF);
      FUZZ_CHECK(tcpChecksumRight(b, (b[0] >> 4) == 6, ip));
      out.push_back(std::move(b));
    }
  }
  std::vector<Buf> out;
};

// A checksum that sums to all ones either way may be written 0 or 0xFFFF; the cutter writes 0.
Buf normalized(Buf p) {
  auto zero = [&](size_t at) {
    if (at + 2 <= p.size() && ppp::get16(&p[at]) == 0xFFFF) ppp::put16(&p[at], 0);
  };
  if (p.size() >= 40 && p[0] == 0x45 && p[9] == IPPROTO_TCP) {
    zero(10);
    zero(36);
  } else if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == IPPROTO_TCP) {
    zero(56);
  }
  return p;
}

void coalesce(const std::vector<Buf>& in) {
  ppp::TcpCoalescer c;
  Frames frames;
  for (const Buf& p : in) c.add(p, frames);
  c.flush(frames);
  FUZZ_CHECK_EQ(frames.out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) FUZZ_CHECK(normalized(frames.out[i]) == normalized(in[i]));
}

// Runs of segments of one or two streams, with fields the fuzzer picks and occasional damage.
std::vector<Buf> segments(FuzzedDataProvider& in) {
  std::vector<Buf> packets;
  uint32_t sequence[2] = {in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>()};
  uint16_t id[2] = {in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint16_t>()};
  const bool ipv6 = in.ConsumeBool();
  const size_t options = in.ConsumeIntegralInRange<size_t>(0, 10) * 4;
  while (in.remaining_bytes() > 0 && packets.size() < 80) {
    const int stream = in.ConsumeIntegralInRange<int>(0, 1);
    const size_t payload = in.ConsumeBool() ? 1400 : in.ConsumeIntegralInRange<size_t>(0, 1500);
    const size_t ip = ipv6 ? 40 : 20;
    Buf p(ip + 20 + options + payload);
    if (ipv6) {
      p[0] = 0x60;
      ppp::put16(&p[4], static_cast<uint16_t>(p.size() - 40));
      p[6] = IPPROTO_TCP;
      p[39] = static_cast<uint8_t>(stream);
    } else {
      p[0] = 0x45;
      ppp::put16(&p[2], static_cast<uint16_t>(p.size()));
      ppp::put16(&p[4], id[stream]++);
      p[9] = IPPROTO_TCP;
      p[19] = static_cast<uint8_t>(stream);
    }
    ppp::put32(&p[ip + 4], sequence[stream]);
    if (!in.ConsumeIntegralInRange<int>(0, 7)) sequence[stream] += in.ConsumeIntegral<uint8_t>();
    sequence[stream] += static_cast<uint32_t>(payload);
    p[ip + 12] = static_cast<uint8_t>((20 + options) / 4 << 4);
    p[ip + 13] = in.ConsumeIntegralInRange<int>(0, 5) ? 0x10 : in.ConsumeIntegral<uint8_t>();
    for (size_t i = ip + 20; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
    if (!ipv6) ppp::put16(&p[10], static_cast<uint16_t>(~fold(sum16(p.data(), ip))));
    const size_t tcpLength = p.size() - ip;
    const uint32_t pseudo = (ipv6 ? sum16(&p[8], 32) : sum16(&p[12], 8)) + IPPROTO_TCP + static_cast<uint32_t>(tcpLength);
    ppp::put16(&p[ip + 16], static_cast<uint16_t>(~fold(sum16(&p[ip], tcpLength, pseudo))));
    if (!in.ConsumeIntegralInRange<int>(0, 7)) p[in.ConsumeIntegralInRange<size_t>(0, p.size() - 1)] ^= in.ConsumeIntegral<uint8_t>();
    packets.push_back(std::move(p));
  }
  return packets;
}

void cut(FuzzedDataProvider& in) {
  const size_t mtu = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<size_t>(0, 9000);
  Buf frame = in.ConsumeRemainingBytes<uint8_t>();
  const ppp::VnetHeader h = frame.size() >= ppp::kVnetHeaderSize ? ppp::readVnetHeader(frame.data()) : ppp::VnetHeader{};
  const Buf original = frame;
  Collect got;
  const ppp::CutResult r = ppp::cutTunFrame(frame, mtu, got);
  if (r != ppp::CutResult::Ok) {
    FUZZ_CHECK(got.packets.empty());
    return;
  }
  if (h.gsoType == ppp::vnet::kGsoNone) {
    FUZZ_CHECK_EQ(got.packets.size(), 1u);
    return;
  }
  size_t payload = 0;
  const size_t ip = ipHeaderOf(got.packets[0]);
  const size_t headers = ip + static_cast<size_t>(got.packets[0][ip + 12] >> 4) * 4;
  for (const Buf& b : got.packets) {
    if (mtu) FUZZ_CHECK(b.size() <= mtu);
    FUZZ_CHECK(b.size() > headers);
    if ((b[0] >> 4) == 4) FUZZ_CHECK_EQ(fold(sum16(b.data(), ip)), 0xFFFF);
    FUZZ_CHECK(tcpChecksumRight(b, (b[0] >> 4) == 6, ip));
    payload += b.size() - headers;
  }
  FUZZ_CHECK_EQ(payload, original.size() - ppp::kVnetHeaderSize - headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      std::vector<Buf> packets;
      while (in.remaining_bytes() > 0 && packets.size() < 64) {
        Buf p = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2000));
        packets.push_back(std::move(p));
      }
      coalesce(packets);
      break;
    }
    case 1:
      coalesce(segments(in));
      break;
    default:
      cut(in);
      break;
  }
  return 0;
}
