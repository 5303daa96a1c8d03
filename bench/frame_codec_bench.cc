// Throughput of the tunnel's frame codecs on units of typical PPP sizes with random payloads.
// Decoding is fed as TLS delivers it, in chunks of one TLS record (16 KiB), so units that straddle
// two records are assembled as in the relay loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "core/client/frame_codec.h"
#include "tests/support/frame_units.h"

namespace {

constexpr size_t kTlsRecord = 16384;
constexpr size_t kStreamSize = 1 << 20;

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// About kStreamSize bytes of encoded units with distinct random payloads.
std::string encodedStream(std::string (*encode)(const std::string&), size_t unitSize) {
  std::string stream;
  for (unsigned i = 0; stream.size() < kStreamSize; ++i) stream += encode(randomBytes(unitSize, i));
  return stream;
}

void BM_EncodeEscaped(benchmark::State& state) {
  const auto size = static_cast<int>(state.range(0));
  const std::string payload = randomBytes(static_cast<size_t>(size), 1);
  std::vector<char> out(static_cast<size_t>(escapedUnitCapacity(size)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode_packet(payload.data(), size, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_EncodeLengthPrefixed(benchmark::State& state) {
  const auto size = static_cast<int>(state.range(0));
  std::string buffer = std::string(kLengthPrefixSize, '\0') + randomBytes(static_cast<size_t>(size), 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode_packet_simple(buffer.data() + kLengthPrefixSize, size, buffer.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

using DecodeFn = int (*)(const char*, int, char*, int*, int*, int*, int*, char**);

// Decodes `stream` in chunks of `chunkSize`; counts units that had to be copied and allocations.
void runDecode(benchmark::State& state, DecodeFn decode, std::string stream, size_t chunkSize) {
  std::vector<char> reassembly(kReassemblyBufferSize);
  long units = 0;
  long copied = 0;
  FrameDecoderState s;
  const long allocationsBefore = allocationCount();
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size(); pos += chunkSize) {
      const char* chunk = stream.data() + pos;
      const int length = static_cast<int>(std::min(chunkSize, stream.size() - pos));
      s.resumeOffset = 0;
      char* unit;
      while (const int n = decode(chunk, length, reassembly.data(), &s.partialLength, &s.resumeOffset,
                                  &s.escapePending, &s.recordLength, &unit)) {
        benchmark::DoNotOptimize(unit);
        ++units;
        copied += unit == reassembly.data();
      }
    }
  }
  const long allocations = allocationCount() - allocationsBefore;
  state.counters["units"] = benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
  state.counters["copied%"] = units ? 100.0 * static_cast<double>(copied) / static_cast<double>(units) : 0;
  state.counters["allocs"] = static_cast<double>(allocations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_DecodeEscaped(benchmark::State& state) {
  runDecode(state, decode_packet, encodedStream(encodeEscaped, static_cast<size_t>(state.range(0))), kTlsRecord);
}

void BM_DecodeLengthPrefixed(benchmark::State& state) {
  runDecode(state, decode_packet_simple, encodedStream(encodeLengthPrefixed, static_cast<size_t>(state.range(0))),
            kTlsRecord);
}

// Chunks that hold whole units only: every unit must come out of the chunk itself.
void BM_DecodeLengthPrefixedWholeUnits(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const size_t unitsPerChunk = kTlsRecord / (size + kLengthPrefixSize);
  std::string chunk;
  for (unsigned i = 0; i < unitsPerChunk; ++i) chunk += encodeLengthPrefixed(randomBytes(size, i));
  runDecode(state, decode_packet_simple, chunk, chunk.size());
}

// The same for escaped units, with the chunk in cache as a record just decrypted would be.
void BM_DecodeEscapedWholeUnits(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::string chunk;
  for (unsigned i = 0; chunk.size() + static_cast<size_t>(escapedUnitCapacity(static_cast<int>(size))) <= kTlsRecord; ++i) {
    chunk += encodeEscaped(randomBytes(size, i));
  }
  runDecode(state, decode_packet, chunk, chunk.size());
}

BENCHMARK(BM_EncodeEscaped)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_DecodeEscaped)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_DecodeEscapedWholeUnits)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_EncodeLengthPrefixed)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_DecodeLengthPrefixed)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_DecodeLengthPrefixedWholeUnits)->Arg(64)->Arg(576)->Arg(1500);

}  // namespace
