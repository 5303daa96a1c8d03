/*
 * Splits what the user typed into host and port, looks the host up, and turns a resolved address
 * back into text. splitDestination gives the Destination that resolveDestination passes to
 * getaddrinfo. The core's turn is released during that lookup. Its result is an ordered list of
 * IPv4 and IPv6 addresses with no address twice, and addressText renders any one of them for
 * messages.
 */
#include "core/session/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base/c_ptr.h"
#include "core/base/core_turn.h"

// Bracketed form: "[2001:db8::1]:8443" gives host "2001:db8::1" and port "8443". Text after "]"
// that does not start with ":" is ignored, so "[::1]x" keeps port 443.
std::optional<Destination> splitDestination(std::string_view destination) {
  Destination out{std::string(destination), kDefaultHttpsPort};
  if (destination.starts_with('[')) {
    size_t close = destination.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(destination.substr(1, close - 1));
    std::string_view rest = destination.substr(close + 1);
    if (rest.starts_with(':')) out.port = std::string(rest.substr(1));
    return out;
  }
  // One colon splits: "example.com:8443" gives host "example.com" and port "8443". With "host:",
  // the port becomes the empty text.
  size_t colon = destination.find(':');
  // Two or more colons: a bare IPv6 literal, taken whole as the host.
  if (colon != std::string_view::npos && destination.find(':', colon + 1) == std::string_view::npos) {
    out.host = std::string(destination.substr(0, colon));
    out.port = std::string(destination.substr(colon + 1));
  }
  return out;
}

Resolution resolveDestination(const Destination& dest) {
  Resolution out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* raw = nullptr;
  {
    // A lookup may wait on a name server for seconds: another thread may take the core's turn.
    CoreTurnPause pause;
    // errno is cleared first so that systemError holds only what this lookup set.
    errno = 0;
    out.status = getaddrinfo(dest.host.c_str(), dest.port.c_str(), &hints, &raw);
    out.systemError = errno;
  }
  // The list is owned before the status is checked, so whatever getaddrinfo handed back is
  // released on every return.
  std::unique_ptr<addrinfo, CDeleter<freeaddrinfo>> list(raw);
  if (out.status != 0) return out;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    // The size check keeps the memcpy below within sockaddr_storage.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    SocketAddress address;
    memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    // Any socket type gives each address once per type; each is tried once.
    const bool seen = std::ranges::any_of(out.addresses, [&](const SocketAddress& other) {
      return other.length == address.length && memcmp(&other.storage, &address.storage, address.length) == 0;
    });
    if (!seen) out.addresses.push_back(address);
  }
  return out;
}

// The family selects sin_addr or sin6_addr. Any other family, or a failing inet_ntop, gives the
// empty text. INET6_ADDRSTRLEN bytes hold either form.
std::string addressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address.family() == AF_INET)
    raw = &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr;
  else if (address.family() == AF_INET6)
    raw = &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr;
  if (!raw || !inet_ntop(address.family(), raw, text, sizeof text)) return {};
  return text;
}
