// The appliance's address: splitting what the user typed into host and port, and the one name
// lookup that every connection and the driver's start-up check go through.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kDefaultHttpsPort = "443";
// The host part of a destination holds at most this many characters.
inline constexpr size_t kMaxDestinationHost = 127;

struct Destination {
  std::string host;
  std::string port;
};
// Splits an appliance address ("host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal)
// into host and port (kDefaultHttpsPort when none is given). Nullopt when it starts with "[" without
// a closing "]". The host is not cut to kMaxDestinationHost here.
[[nodiscard]] std::optional<Destination> splitDestination(std::string_view destination);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  [[nodiscard]] int family() const { return storage.ss_family; }
  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct Resolution {
  int status = 0;       // getaddrinfo's result: 0 or an EAI_* code
  int systemError = 0;  // errno after getaddrinfo, for EAI_SYSTEM
  // The name's IPv4 and IPv6 addresses in the resolver's order, each once; empty when the lookup
  // failed or gave neither.
  std::vector<SocketAddress> addresses;
};
// Looks `dest` up with any family, socket type and protocol.
[[nodiscard]] Resolution resolveDestination(const Destination& dest);

// The address as text ("192.0.2.1", "2001:db8::1"); empty when it is neither IPv4 nor IPv6.
[[nodiscard]] std::string addressText(const SocketAddress& address);
