// Throughput of the built-in PPP engine's data path: async HDLC framing on its own, and IP packets
// through a negotiated engine in both directions (host packet -> unit, unit -> host packet), async
// and sync. The "allocs" counter must stay 0: the data path allocates nothing per packet.
#include <benchmark/benchmark.h>

#include <deque>
#include <random>
#include <vector>

#include "bench/allocation_counter.h"
#include "core/ppp/engine.h"
#include "core/ppp/fcs16.h"
#include "core/ppp/hdlc.h"

namespace {

using Buf = std::vector<uint8_t>;

// Fills the packet with seeded random bytes, then sets the first byte to 0x45 (IPv4, five-word
// header) so it reads as an IPv4 packet.
Buf ipv4Packet(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Buf p(size);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  p[0] = 0x45;
  return p;
}

// Collects units while two engines negotiate; afterwards only counts.
class BenchSink : public ppp::PppSink {
 public:
  // Every unit adds to bytesOut, including those sent during negotiation. A copy is made only
  // while queueing (negotiation) or keepLast is set, so after setup this only counts.
  void sendUnit(std::span<uint8_t> unit) override {
    bytesOut += unit.size();
    if (queueing) queue.emplace_back(unit.begin(), unit.end());
    if (keepLast) last.assign(unit.begin(), unit.end());
  }
  void deliverPacket(ppp::Bytes packet) override { bytesIn += packet.size(); }
  void ipUp(const ppp::IpUp&) override {}
  void ipDown() override {}
  void ipv6Up(const ppp::Ipv6Up&) override {}
  void ipv6Down() override {}
  void linkDown(const ppp::LinkEnd&) override {}

  // Starts true so the units that start() emits are captured for UpPair to shuttle to the other
  // engine.
  bool queueing = true;
  bool keepLast = false;
  std::deque<Buf> queue;
  Buf last;
  size_t bytesOut = 0;
  size_t bytesIn = 0;
};

// Builds a client and a server engine with the same framing and 1500-byte MTU/MRU; only the server
// gets the local and peer addresses. The engines live in optionals so they are constructed with
// the sinks declared before them.
struct UpPair {
  explicit UpPair(ppp::Framing framing) {
    ppp::PppConfig c;
    c.framing = framing;
    c.mtu = c.mru = 1500;
    ppp::PppConfig s = c;
    s.role = ppp::Role::Server;
    s.localIp = 0x0A000001;
    s.peerIp = 0x0A000002;
    client.emplace(c, clientSink);
    server.emplace(s, serverSink);
    const auto now = ppp::TimePoint{};
    client->start(now);
    server->start(now);
    // Passes queued units each way at one fixed time point until both sides report IPv4 up. The
    // loop is bounded at 100 rounds, so a negotiation that never finishes cannot hang the
    // benchmark.
    for (int i = 0; i < 100 && !(client->ipv4Up() && server->ipv4Up()); ++i) {
      while (!clientSink.queue.empty()) {
        server->receiveUnit(clientSink.queue.front(), now);
        clientSink.queue.pop_front();
      }
      while (!serverSink.queue.empty()) {
        client->receiveUnit(serverSink.queue.front(), now);
        serverSink.queue.pop_front();
      }
    }
    // From here on the sinks stop copying units, so the timed loops measure the engine, not the
    // benchmark's queue.
    clientSink.queueing = serverSink.queueing = false;
  }
  BenchSink clientSink, serverSink;
  std::optional<ppp::PppEngine> client, server;
};

void BM_AsyncEncode(benchmark::State& state) {
  const Buf packet = ipv4Packet(static_cast<size_t>(state.range(0)), 1);
  const uint8_t head[] = {0x21};
  const ppp::AsyncEncoder encoder(0);
  // One extra byte of capacity for the head that encode() prepends to the packet.
  Buf out(ppp::asyncFrameCapacity(packet.size() + 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder.encode(head, packet, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AsyncDeframe(benchmark::State& state) {
  // About 1 MiB of frames, fed in 16 KiB pieces as TLS records would bring them.
  const auto size = static_cast<size_t>(state.range(0));
  const ppp::AsyncEncoder encoder(0);
  Buf stream;
  // Builds about 1 MiB of frames. Each is encoded with an empty head into a buffer of full
  // capacity, then shrunk to the length encode() returns.
  for (unsigned i = 0; stream.size() < (1u << 20); ++i) {
    const Buf packet = ipv4Packet(size, i);
    Buf out(ppp::asyncFrameCapacity(size));
    out.resize(encoder.encode({}, packet, out.data()));
    stream.insert(stream.end(), out.begin(), out.end());
  }
  ppp::AsyncDeframer deframer(1504);
  deframer.setReceiveAccm(0);
  size_t frames = 0;
  // Allocations are counted across the whole timed loop, so any per-frame allocation shows as a
  // nonzero total.
  const long before = allocationCount();
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size(); pos += 16384) {
      const size_t n = std::min<size_t>(16384, stream.size() - pos);
      // The same deframer is kept across pieces and iterations, so a frame cut by a 16 KiB
      // boundary continues in the next feed().
      deframer.feed(ppp::Bytes(stream.data() + pos, n), [&](ppp::Bytes f) {
        benchmark::DoNotOptimize(f.data());
        ++frames;
      });
    }
  }
  state.counters["allocs"] = static_cast<double>(allocationCount() - before);
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// Host packet in, unit out.
void BM_EngineSend(benchmark::State& state) {
  // A nonzero second argument selects sync framing.
  UpPair pair(state.range(1) ? ppp::Framing::Sync : ppp::Framing::Async);
  const Buf packet = ipv4Packet(static_cast<size_t>(state.range(0)), 2);
  const long before = allocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(pair.client->sendPacket(packet));
  state.counters["allocs"] = static_cast<double>(allocationCount() - before);
  // Wire bytes per payload byte. For example, 1510 bytes out per 1500-byte packet gives about
  // 1.007. bytesOut also holds the negotiation traffic, which matters less as iterations grow.
  state.counters["wire/packet"] =
      static_cast<double>(pair.clientSink.bytesOut) / static_cast<double>(state.iterations()) / static_cast<double>(packet.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Unit in, host packet out.
void BM_EngineReceive(benchmark::State& state) {
  UpPair pair(state.range(1) ? ppp::Framing::Sync : ppp::Framing::Async);
  // Captures the one unit the server sends, so the same wire unit can be fed to the client on
  // every iteration.
  pair.serverSink.keepLast = true;
  pair.server->sendPacket(ipv4Packet(static_cast<size_t>(state.range(0)), 3));
  const Buf unit = pair.serverSink.last;
  const long before = allocationCount();
  for (auto _ : state) pair.client->receiveUnit(unit, ppp::TimePoint{});
  state.counters["allocs"] = static_cast<double>(allocationCount() - before);
  // Each iteration must deliver exactly range(0) bytes to the client sink; any shortfall marks the
  // run as failed.
  if (pair.clientSink.bytesIn != static_cast<size_t>(state.iterations() * state.range(0))) {
    state.SkipWithError("packets were lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The frame check sequence alone, by each implementation: 0 the tables, 1 carry-less multiplication
// (where the CPU has it), 2 what fcs16() picks, 3 carry-less multiplication on 256-bit registers
// (where the CPU has it).
void BM_Fcs16(benchmark::State& state) {
  namespace fi = ppp::fcs16_internal;
  const Buf data = ipv4Packet(static_cast<size_t>(state.range(0)), 4);
  const auto impl = state.range(1);
  if (impl == 1 && !fi::clmulSupported()) return state.SkipWithError("no carry-less multiplication on this CPU");
  if (impl == 3 && !fi::clmul256Supported())
    return state.SkipWithError("no 256-bit carry-less multiplication on this CPU");
  // The index order matches the impl numbers in the comment above. The skip checks return before
  // an unsupported entry is ever called.
  constexpr fi::Fcs16Function kImpls[] = {fi::fcs16Table, fi::fcs16Clmul, ppp::fcs16, fi::fcs16Clmul256};
  const auto run = kImpls[impl];
  for (auto _ : state) {
    // Re-marking the input each iteration keeps the compiler from computing the checksum once and
    // reusing it.
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(run(ppp::kFcs16Init, data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_AsyncEncode)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_AsyncDeframe)->Arg(64)->Arg(576)->Arg(1500);
// Three sizes times two framings: six runs each for send and receive.
BENCHMARK(BM_EngineSend)->ArgNames({"size", "sync"})->ArgsProduct({{64, 576, 1500}, {0, 1}});
BENCHMARK(BM_EngineReceive)->ArgNames({"size", "sync"})->ArgsProduct({{64, 576, 1500}, {0, 1}});
// Twelve runs: three sizes for each of the four implementations.
BENCHMARK(BM_Fcs16)->ArgNames({"size", "impl"})->ArgsProduct({{64, 1500, 16384}, {0, 1, 2, 3}});

}  // namespace
