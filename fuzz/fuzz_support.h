// Shared by the fuzz targets: checks that hold in every build type, a quiet process, and the ways
// the targets turn the fuzzer's bytes into streams, pieces and texts.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// A property that must hold. Unlike assert() it is never compiled out, and a failure shows as a
// crash, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) ::fuzzsupport::fail(#cond, __FILE__, __LINE__, std::string()); \
  } while (0)
#define FUZZ_CHECK_EQ(a, b)                                                                          \
  do {                                                                                               \
    const auto& fuzzA_ = (a);                                                                        \
    const auto& fuzzB_ = (b);                                                                        \
    if (!(fuzzA_ == fuzzB_))                                                                         \
      ::fuzzsupport::fail(#a " == " #b, __FILE__, __LINE__,                                          \
                          ::fuzzsupport::show(fuzzA_) + "\n  vs\n  " + ::fuzzsupport::show(fuzzB_)); \
  } while (0)

namespace fuzzsupport {

[[noreturn]] inline void fail(const char* what, const char* file, int line, const std::string& detail) {
  fprintf(stderr, "\nPROPERTY FAILED at %s:%d: %s\n", file, line, what);
  if (!detail.empty()) fprintf(stderr, "  %s\n", detail.c_str());
  fflush(stderr);
  abort();
}

// Bytes as C-escaped text, cut so a failure report stays readable.
inline std::string show(std::string_view bytes) {
  std::string out = "\"";
  size_t n = 0;
  for (unsigned char c : bytes) {
    if (++n > 400) {
      out += "...(" + std::to_string(bytes.size()) + " bytes)";
      break;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out + "\"";
}
inline std::string show(const std::string& s) { return show(std::string_view(s)); }
inline std::string show(const char* s) { return s ? show(std::string_view(s)) : std::string("(null)"); }
template <class T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
std::string show(T v) {
  return std::to_string(static_cast<long long>(v));
}
inline std::string show(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& s : list) out += (out.size() > 1 ? ", " : "") + show(s);
  return out + "]";
}

// The code under test prints its messages for the user on standard output; the fuzzer reports on
// standard error, and the messages would only drown it.
inline void quietStdout() {
  fflush(stdout);
  if (FILE* null = fopen("/dev/null", "w")) {
    dup2(fileno(null), STDOUT_FILENO);
    fclose(null);
  }
}

// A stream built from the fuzzer's bytes: short literal runs, and runs of one byte up to `maxRun`
// long, so units beyond the decoders' 64 KiB limit are reachable from small inputs.
inline std::string streamFrom(FuzzedDataProvider& in, size_t maxSize, size_t maxRun) {
  std::string out;
  while (in.remaining_bytes() > 0 && out.size() < maxSize) {
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
      const char byte = in.ConsumeIntegral<char>();
      out.append(in.ConsumeIntegralInRange<size_t>(1, maxRun), byte);
    } else {
      out += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 32));
    }
  }
  if (out.size() > maxSize) out.resize(maxSize);
  return out;
}

// Whether this input explores units beyond the 64 KiB reassembly buffer. Such inputs are long and
// slow, so only a few take that road.
inline bool exploresOversized(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<int>(0, 15) == 0; }
inline size_t longestRun(bool oversized) { return oversized ? 70000 : 64; }
inline size_t longestStream(bool oversized) { return oversized ? 140000 : 2048; }

// Sizes that cut `total` bytes into pieces: a short pattern of sizes from the fuzzer, repeated.
// Small sizes are favoured, since they split flags, escapes and prefixes. With `withLarge` the
// pattern also holds one piece of `maxPiece` bytes, which keeps long streams quick to cut.
inline std::vector<size_t> pieceSizes(FuzzedDataProvider& in, size_t total, size_t maxPiece, bool withLarge = false) {
  std::vector<size_t> pattern;
  const int n = in.ConsumeIntegralInRange<int>(1, 6);
  for (int i = 0; i < n; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        pattern.push_back(in.ConsumeIntegralInRange<size_t>(1, 4));
        break;
      case 1:
        pattern.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
        break;
      case 2:
        pattern.push_back(in.ConsumeIntegralInRange<size_t>(1, maxPiece));
        break;
      default:
        pattern.push_back(maxPiece);
        break;
    }
  }
  if (withLarge) pattern.push_back(maxPiece);
  std::vector<size_t> sizes;
  for (size_t used = 0, i = 0; used < total; ++i) {
    const size_t s = std::min(pattern[i % pattern.size()], total - used);
    sizes.push_back(s);
    used += s;
  }
  return sizes;
}

}  // namespace fuzzsupport
