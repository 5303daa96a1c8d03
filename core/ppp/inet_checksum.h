// The Internet checksum (RFC 1071): the ones' complement sum of 16-bit words, as IPv4 headers, TCP
// and UDP carry it. The relay sums every TCP segment it cuts or joins, so this is on the data path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ppp {

// The Internet checksum's running sum over `n` bytes added to `sum` (not folded, not inverted);
// bytes are taken as big-endian 16-bit words, an odd last byte padded with zero.
[[nodiscard]] uint64_t addChecksumBytes(uint64_t sum, const uint8_t* p, size_t n);
// The 16-bit ones' complement of the folded sum: the value that goes into a checksum field.
[[nodiscard]] uint16_t finishChecksum(uint64_t sum);

namespace inet_checksum_internal {
// The ways addChecksumBytes can sum, open to the tests and the benchmark. Each gives the same
// result; one that kernelSupported() denies on this CPU must not be called.
enum class Kernel : uint8_t {
  Portable,  // 64-bit words with their carries counted apart, any CPU
  Sse2,      // 16-byte vectors (x86-64)
  Avx2,      // 32-byte vectors (x86-64 with AVX2)
};
[[nodiscard]] bool kernelSupported(Kernel k);
[[nodiscard]] uint64_t addChecksumBytesWith(Kernel k, uint64_t sum, const uint8_t* p, size_t n);
}  // namespace inet_checksum_internal

}  // namespace ppp
