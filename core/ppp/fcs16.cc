#include "core/ppp/fcs16.h"

namespace ppp {

uint16_t fcs16(uint16_t fcs, std::span<const uint8_t> data) {
  const auto& t = fcs16_internal::kTables;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= fcs16_internal::kStride) {
    const unsigned x = fcs ^ (p[0] | p[1] << 8);
    fcs = static_cast<uint16_t>(t[15][x & 0xFF] ^ t[14][x >> 8] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^
                                t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^
                                t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]]);
    p += fcs16_internal::kStride;
    n -= fcs16_internal::kStride;
  }
  while (n--) fcs = fcs16Update(fcs, *p++);
  return fcs;
}

}  // namespace ppp
