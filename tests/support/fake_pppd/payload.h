// Test payloads that both ends of a tunnel test make from a seed: the stand-in pppd and the test
// appliance agree on the bytes without passing them around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cvtest {

// splitmix64: small, fast and good enough to make every byte value and every escape case appear.
class PayloadRng {
 public:
  explicit PayloadRng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A value in [low, high].
  size_t between(size_t low, size_t high) { return low + static_cast<size_t>(next() % (high - low + 1)); }

 private:
  uint64_t state_;
};

// `length` bytes for `seed`. A quarter of them are 7D or 7E, so escapes are common.
inline std::string payloadBytes(uint64_t seed, size_t length) {
  PayloadRng rng(seed);
  std::string out(length, '\0');
  for (char& c : out) {
    uint64_t v = rng.next();
    c = static_cast<char>((v & 3) == 0 ? ((v >> 8) & 1 ? 0x7D : 0x7E) : (v >> 16) & 0xFF);
  }
  return out;
}

}  // namespace cvtest
