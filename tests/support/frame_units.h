// Whole units in the tunnel's two encodings, made with the codec itself: for tests and benchmarks
// that need encoded input. Header-only and free of the test framework, so benchmarks use it too.
#pragma once

#include <string>

#include "core/client/frame_codec.h"

inline std::string encodeEscaped(const std::string& payload) {
  std::string out(static_cast<size_t>(escapedUnitCapacity(static_cast<int>(payload.size()))), '\0');
  out.resize(static_cast<size_t>(encode_packet(payload.data(), static_cast<int>(payload.size()), out.data())));
  return out;
}

inline std::string encodeLengthPrefixed(const std::string& payload) {
  std::string out(kLengthPrefixSize, '\0');
  out += payload;
  out.resize(static_cast<size_t>(
      encode_packet_simple(out.data() + kLengthPrefixSize, static_cast<int>(payload.size()), out.data())));
  return out;
}
