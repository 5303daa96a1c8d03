/*
 * Converts dotted IPv4 netmasks to prefix lengths and back, and splits a route destination into an
 * address and a dotted netmask. ipv4_prefixlenAddr2AddrNetmask relies on ipv4_prefixlen2str for
 * the "/len" form; the other two functions stand alone.
 */
#include "core/client/ipv4_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t kMaxDestinationLength = 18;  // "255.255.255.255/32"
}  // namespace

int ipv4_str2prefixlen(const char* mask) {
  unsigned char o[4] = {};
  // Octets that sscanf does not fill stay 0, so a null mask counts 0 and "255.255" counts 16.
  if (mask) (void)sscanf(mask, "%hhu.%hhu.%hhu.%hhu", &o[0], &o[1], &o[2], &o[3]);
  const uint32_t bits = (uint32_t{o[0]} << 24) | (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | o[3];
  // Leading one bits only: a hole in the mask ends the count.
  int length = 0;
  while (length < 32 && (bits & (0x80000000u >> length))) ++length;
  return length;
}

int ipv4_prefixlen2str(int length, char* out) {
  if (!out || length < 0 || length > 32) return -1;
  // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart; 20 gives 0xfffff000,
  // that is 255.255.240.0.
  const uint32_t bits = length == 0 ? 0 : 0xffffffffu << (32 - length);
  snprintf(out, 16, "%u.%u.%u.%u", bits >> 24, (bits >> 16) & 0xff, (bits >> 8) & 0xff, bits & 0xff);
  return 0;
}

int ipv4_prefixlenAddr2AddrNetmask(const char* destination, char* address, char* netmask) {
  if (!destination || !address || !netmask) return 0;
  const size_t len = strlen(destination);
  // Anything over 18 characters is refused, so the copies below fit the caller's 19-byte address
  // buffer.
  if (len > kMaxDestinationLength) return 0;
  if (strcmp(destination, "default") == 0) {
    strcpy(address, "0.0.0.0");
    strcpy(netmask, "0.0.0.0");
    return 1;
  }
  if (const char* slash = strchr(destination, '/')) {
    const size_t addrLen = static_cast<size_t>(slash - destination);
    memcpy(address, destination, addrLen);
    address[addrLen] = '\0';
    // A missing or out-of-range length leaves the caller's netmask as it was.
    errno = 0;
    char* end = nullptr;
    const long prefix = strtol(slash + 1, &end, 10);
    if (end != slash + 1 && errno == 0 && prefix >= 0 && prefix <= 32)
      (void)ipv4_prefixlen2str(static_cast<int>(prefix), netmask);
    return 1;
  }
  struct in_addr parsed;
  // A bare address must parse with inet_aton and becomes a host route with a /32 mask.
  if (inet_aton(destination, &parsed) == 0) return 0;
  memcpy(address, destination, len + 1);
  strcpy(netmask, "255.255.255.255");
  return 1;
}
