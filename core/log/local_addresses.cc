/*
 * Builds the host's up-interface addresses as one ";"-terminated string and keeps it in
 * gLocalAddresses for a scope. getAllEthAddress walks the getifaddrs list twice: once to count
 * interfaces that are up and have an address, to size a zeroed buffer, and once to write each IPv4
 * or IPv6 text followed by ";".
 */
#include "core/log/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/base/c_ptr.h"

std::string gLocalAddresses;

namespace {

bool counts(const ifaddrs* ifa) { return ifa->ifa_addr && (ifa->ifa_flags & IFF_UP); }

// Room for the longest IPv6 text and its ";".
constexpr size_t kEntrySize = 65;
static_assert(kEntrySize > INET6_ADDRSTRLEN);

}  // namespace

char* getAllEthAddress() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return nullptr;
  std::unique_ptr<ifaddrs, CDeleter<freeifaddrs>> list(raw);

  size_t count = 0;
  for (const ifaddrs* ifa = raw; ifa; ifa = ifa->ifa_next)
    if (counts(ifa)) ++count;
  if (count == 0) return nullptr;

  // Each counted interface gets a 65-byte slot; calloc's zeroes plus the extra byte keep the text
  // terminated, e.g. two interfaces give 131 bytes.
  auto* out = static_cast<char*>(calloc(kEntrySize * count + 1, 1));
  if (!out) return nullptr;
  size_t used = 0;
  for (const ifaddrs* ifa = raw; ifa; ifa = ifa->ifa_next) {
    if (!counts(ifa)) continue;
    const void* addr = nullptr;
    const int family = ifa->ifa_addr->sa_family;
    if (family == AF_INET)
      addr = &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    else if (family == AF_INET6)
      addr = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
    else
      continue;  // other families take room but add nothing
    // At most 46 bytes are written, so the text and its ";" always fit within the slot.
    if (!inet_ntop(family, addr, out + used, INET6_ADDRSTRLEN)) continue;
    used += strlen(out + used);
    out[used++] = ';';
  }
  return out;
}

LocalAddressesScope::LocalAddressesScope() {
  MallocPtr<char> list(getAllEthAddress());
  // A null list, from a failed read or no addresses, leaves gLocalAddresses empty.
  gLocalAddresses = list ? list.get() : "";
}
