// The DNS-answer filter of the relay loop (isDnsErrorAnswer) on any unit, against a model that
// reads the unit as a list of decoded positions.
//
// The model: after the PPP prefix (FF 03 00 21, or 7E FF 03 00 21) every byte is one position,
// except that 7D with a valid partner (5E or 5D) is one position of two bytes; a 7D without a valid
// partner (or at the very end) is a broken position, which may be read but not stepped over. A
// field is read as the first byte of its position. The unit is a DNS error answer when protocol
// (position 9) is 17, the UDP source port (the two positions at the IP header length) is 53, the
// DNS flags have the answer bit and the response code is not 0. Every read must lie inside the
// unit, and every position stepped over must be whole.
//
// Properties: the filter agrees with the model on every unit, plain or wrapped as the escaped
// encoding sends it; it never reads outside the unit (a private copy of exactly its size).
#include <optional>
#include <string>
#include <vector>

#include "core/client/frame_codec.h"
#include "core/client/relay_loop.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Position {
  unsigned char first;  // the byte a field read sees
  bool broken;          // an escape without a valid partner
};

bool modelIsDnsError(const std::string& unit) {
  static const std::string kPrefix("\xFF\x03\x00\x21", 4);
  size_t start;
  if (unit.compare(0, 4, kPrefix) == 0) {
    start = 4;
  } else if (unit.size() >= 5 && unit[0] == '\x7E' && unit.compare(1, 4, kPrefix) == 0) {
    start = 5;
  } else {
    return false;
  }
  std::vector<Position> pos;
  for (size_t i = start; i < unit.size();) {
    const auto b = static_cast<unsigned char>(unit[i]);
    if (b != 0x7D) {
      pos.push_back({b, false});
      i += 1;
    } else if (i + 1 < unit.size() && (unit[i + 1] == '\x5E' || unit[i + 1] == '\x5D')) {
      pos.push_back({b, false});
      i += 2;
    } else {
      pos.push_back({b, true});
      break;  // nothing after a broken position can be reached
    }
  }
  // Reading position k needs it to exist; stepping to it needs every position before it whole.
  auto read = [&](size_t k) -> std::optional<unsigned char> {
    if (k >= pos.size()) return std::nullopt;
    for (size_t i = 0; i < k; ++i)
      if (pos[i].broken) return std::nullopt;
    return pos[k].first;
  };
  if (read(9) != 17) return false;
  const size_t udp = (pos[0].first & 0x0Fu) * 4u;
  if (read(udp) != 0 || read(udp + 1) != 53) return false;
  const auto flags = read(udp + 8 + 2);
  if (!flags || !(*flags & 0x80)) return false;
  const auto codes = read(udp + 8 + 3);
  return codes && (*codes & 0x0F) != 0;
}

bool filter(const std::string& unit) {
  // Exactly the unit's bytes on the heap, so a read beyond them is caught.
  std::vector<unsigned char> copy(unit.begin(), unit.end());
  return isDnsErrorAnswer(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::quietStdout(), true);
  (void)quiet;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK_EQ(filter(raw), modelIsDnsError(raw));

  // The same bytes as an IPv4 packet behind the PPP prefix, once plain and once escaped the way
  // the escaped encoding carries it (with its leading flag).
  const std::string plain = std::string("\xFF\x03\x00\x21", 4) + raw;
  FUZZ_CHECK_EQ(filter(plain), modelIsDnsError(plain));
  std::string encoded(static_cast<size_t>(escapedUnitCapacity(static_cast<int>(plain.size()))), '\0');
  encoded.resize(static_cast<size_t>(encode_packet(plain.data(), static_cast<int>(plain.size()), encoded.data())));
  encoded.pop_back();  // the end flag is not part of what the filter sees
  FUZZ_CHECK_EQ(filter(encoded), modelIsDnsError(encoded));
  // Escaping changes nothing about an answer without flag or escape bytes. (With them it may: the
  // filter reads every unit as escaped data, so a 7D in a plain unit counts as an escape.)
  if (raw.find_first_of("\x7D\x7E") == std::string::npos) FUZZ_CHECK_EQ(filter(encoded), filter(plain));
  return 0;
}
