#include "core/ppp/fcs16.h"

namespace ppp {

uint16_t fcs16(uint16_t fcs, std::span<const uint8_t> data) {
  const auto& t = fcs16_internal::kTables;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    const unsigned x = fcs ^ (p[0] | p[1] << 8);
    fcs = static_cast<uint16_t>(t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    n -= 8;
  }
  while (n--) fcs = fcs16Update(fcs, *p++);
  return fcs;
}

}  // namespace ppp
