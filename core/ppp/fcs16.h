// The 16-bit frame check sequence of HDLC-like framing (RFC 1662, appendix C): CRC-16 with the
// reflected polynomial 0x8408, started at 0xFFFF, sent complemented and least significant byte first.
// Run over a frame together with its received check sequence it leaves the constant kFcs16Good.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ppp {

inline constexpr uint16_t kFcs16Init = 0xFFFF;
inline constexpr uint16_t kFcs16Good = 0xF0B8;

namespace fcs16_internal {
// kTables[0] is the classic byte table; kTables[k] advances a byte through k more zero bytes, so
// sixteen bytes are folded in with sixteen independent lookups instead of a chain of sixteen.
constexpr size_t kStride = 16;
using Tables = std::array<std::array<uint16_t, 256>, kStride>;
constexpr Tables makeTables() {
  Tables t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned v = b;
    for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
    t[0][b] = static_cast<uint16_t>(v);
  }
  for (size_t k = 1; k < kStride; ++k)
    for (unsigned b = 0; b < 256; ++b) t[k][b] = static_cast<uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
  return t;
}
inline constexpr Tables kTables = makeTables();

// The implementations behind fcs16(), open to the tests and the benchmark. fcs16Clmul folds with
// carry-less multiplication and may only run where clmulSupported() says the CPU has it (elsewhere
// it is the table code); inputs shorter than kClmulMinLength go to the tables, where they are faster.
// fcs16Clmul256 does the same on 256-bit registers, two blocks per instruction, and may only run where
// clmul256Supported() says so; inputs shorter than kClmul256MinLength go to fcs16Clmul.
constexpr size_t kClmulMinLength = 32;
constexpr size_t kClmul256MinLength = 128;
using Fcs16Function = uint16_t (*)(uint16_t, std::span<const uint8_t>);
uint16_t fcs16Table(uint16_t fcs, std::span<const uint8_t> data);
uint16_t fcs16Clmul(uint16_t fcs, std::span<const uint8_t> data);
uint16_t fcs16Clmul256(uint16_t fcs, std::span<const uint8_t> data);
bool clmulSupported();
bool clmul256Supported();
// What fcs16() runs for inputs of kClmulMinLength bytes or more: the fastest of the implementations
// this CPU has on a frame-sized buffer, timed once. Where carry-less multiplication is slow
// (microcoded on some small cores, a helper call per instruction under an emulator) the tables are
// several times faster.
Fcs16Function fastestImplementation();
}  // namespace fcs16_internal

constexpr uint16_t fcs16Update(uint16_t fcs, uint8_t byte) {
  return static_cast<uint16_t>((fcs >> 8) ^ fcs16_internal::kTables[0][(fcs ^ byte) & 0xFF]);
}

uint16_t fcs16(uint16_t fcs, std::span<const uint8_t> data);

}  // namespace ppp
