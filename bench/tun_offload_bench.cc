// The tun device's offload work: the Internet checksum by itself, then cutting a 64 KiB TCP packet
// the kernel handed over into link-sized segments, and joining such segments back into one.
#include <benchmark/benchmark.h>

#include <netinet/in.h>

#include <random>
#include <span>
#include <vector>

#include "core/ppp/inet_checksum.h"
#include "core/ppp/protocol.h"
#include "core/ppp/tun_offload.h"

namespace {

using Buf = std::vector<uint8_t>;
namespace ic = ppp::inet_checksum_internal;

constexpr size_t kMtu = 1500;
constexpr size_t kHeaders = 40;  // IPv4 and TCP, no options

Buf randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Buf b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Implementation 0 the 64-bit word loop, 1 16-byte vectors, 2 32-byte vectors, 3 what
// addChecksumBytes picks. The data starts one byte past a word, as IP headers after a PPP
// protocol field may.
void BM_InetChecksum(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto impl = state.range(1);
  constexpr ic::Kernel kKernels[] = {ic::Kernel::Portable, ic::Kernel::Sse2, ic::Kernel::Avx2};
  if (impl < 3 && !ic::kernelSupported(kKernels[impl])) return state.SkipWithError("not on this CPU");
  const Buf data = randomBytes(n + 1, 1);
  const uint8_t* p = data.data() + 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(impl == 3 ? ppp::addChecksumBytes(0, p, n)
                                       : ic::addChecksumBytesWith(kKernels[impl], 0, p, n));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// A 64 KiB TCP packet as a device with offloads gets it: a virtio-net header asking for segments
// that fit the link, the checksum left to the device.
Buf gsoFrame() {
  const size_t total = 65535 - 15;  // whole segments of kMtu - kHeaders, then a shorter one
  Buf f = randomBytes(ppp::kVnetHeaderSize + total, 2);
  uint8_t* ip = &f[ppp::kVnetHeaderSize];
  std::fill(ip, ip + kHeaders, 0);
  ip[0] = 0x45;
  ppp::put16(ip + 2, static_cast<uint16_t>(total));
  ppp::put16(ip + 4, 1);
  ip[6] = 0x40;
  ip[8] = 64;
  ip[9] = IPPROTO_TCP;
  ppp::put32(ip + 12, 0x0A000002);
  ppp::put32(ip + 16, 0x0A000001);
  uint8_t* tcp = ip + 20;
  ppp::put16(tcp, 40000);
  ppp::put16(tcp + 2, 5201);
  ppp::put32(tcp + 4, 1000);
  ppp::put32(tcp + 8, 555);
  tcp[12] = 5 << 4;
  tcp[13] = 0x10;  // ACK
  ppp::put16(tcp + 14, 64000);
  ppp::VnetHeader h;
  h.flags = ppp::vnet::kNeedsChecksum;
  h.gsoType = ppp::vnet::kGsoTcpV4;
  h.headerLength = kHeaders;
  h.gsoSize = kMtu - kHeaders;
  h.checksumStart = 20;
  h.checksumOffset = 16;
  ppp::writeVnetHeader(h, f.data());
  return f;
}

struct Collect final : ppp::PacketTaker {
  void take(std::span<const uint8_t> packet) override {
    if (keep) packets.emplace_back(packet.begin(), packet.end());
    bytes += packet.size();
  }
  bool keep = false;
  std::vector<Buf> packets;
  size_t bytes = 0;
};

struct CountFrames final : ppp::FrameWriter {
  void writeFrame(const ppp::VnetHeader& header, std::span<const uint8_t> packet) override {
    joined += header.gsoType != ppp::vnet::kGsoNone;
    bytes += packet.size();
  }
  size_t joined = 0;
  size_t bytes = 0;
};

// Up-link: cut into segments, each with its IPv4 and TCP checksums.
void BM_CutTunFrame(benchmark::State& state) {
  Buf frame = gsoFrame();
  // Cutting works in place and leaves the frame's headers those of the first segment; put them
  // back (the payload it left is as good as any).
  const Buf headers(frame.begin(), frame.begin() + ppp::kVnetHeaderSize + kHeaders);
  Collect taker;
  for (auto _ : state) {
    std::copy(headers.begin(), headers.end(), frame.begin());
    if (ppp::cutTunFrame(frame, kMtu, taker) != ppp::CutResult::Ok) return state.SkipWithError("not cut");
  }
  state.SetBytesProcessed(static_cast<int64_t>(taker.bytes));
}

// Down-link: every segment's checksums verified, then joined into one packet.
void BM_CoalesceSegments(benchmark::State& state) {
  Buf frame = gsoFrame();
  Collect segments;
  segments.keep = true;
  if (ppp::cutTunFrame(frame, kMtu, segments) != ppp::CutResult::Ok) return state.SkipWithError("not cut");
  ppp::TcpCoalescer coalescer;
  CountFrames out;
  for (auto _ : state) {
    for (const Buf& s : segments.packets) coalescer.add(s, out);
    coalescer.flush(out);
  }
  if (out.joined != static_cast<size_t>(state.iterations())) state.SkipWithError("segments were not joined");
  state.SetBytesProcessed(static_cast<int64_t>(out.bytes));
}

BENCHMARK(BM_InetChecksum)->ArgNames({"size", "impl"})->ArgsProduct({{20, 40, 1500, 65535}, {0, 1, 2, 3}});
BENCHMARK(BM_CutTunFrame);
BENCHMARK(BM_CoalesceSegments);

}  // namespace
