// Texts of the route tool commands and of the cleanup scripts, kept apart from running them so
// they can be checked without root or a network.
#pragma once

#include <string>
#include <string_view>

// Commands run through the shell are limited to what the tools' command buffer held: 255
// characters for IPv4 route commands, 1023 for IPv6 ones.
inline constexpr size_t kRouteCommandMax = 255;
inline constexpr size_t kRoute6CommandMax = 1023;

// Kinds of route for the route tool (the `kind` argument of buildRouteCommands and
// write_sslvpn_route).
enum RouteKind : int {
  ROUTE_AUTO = 0,  // no kind argument
  ROUTE_HOST = 1,  // a single address
  ROUTE_NET = 2,   // a network with a netmask
};

// How a route is added and how it is taken away again.
struct RouteCommands {
  std::string add;
  std::string remove;
  // A command longer than the buffer is never run cut short: a cut could split a quoted word or
  // drop the device, turning it into a different command.
  [[nodiscard]] bool fits() const { return add.size() <= kRouteCommandMax && remove.size() <= kRouteCommandMax; }
};

// The net-tools form ("/sbin/route") when netTools is set, else the iproute2 form ("/sbin/ip").
// Every value reaches the shell as one word. Null values count as empty; a null gateway drops the
// gateway clause. With `prepend` the iproute2 form puts the route before an existing one for the
// same destination ("ip route prepend") instead of failing on it; net-tools always does so.
[[nodiscard]] RouteCommands buildRouteCommands(const char* destination, const char* netmask, const char* gateway,
                                               const char* device, int kind, bool netTools, bool prepend = false);

// A basic regular expression for grep that matches a line whose first word is exactly `address`
// (so 10.0.0.1 does not match 10.0.0.10 or 10.0.0.1x).
[[nodiscard]] std::string leadingAddressPattern(std::string_view address);

// The display name of a route kind: "AUTO", "HOST", "NET" (or "UNKNOWN").
[[nodiscard]] const char* routeKindName(int kind);

// Not empty, only digits and dots, exactly three dots (octet values are not checked).
[[nodiscard]] bool isDottedQuad(std::string_view text);

// The head of a cleanup script: the guard on pppd's sixth argument (compared with `equals`) and
// the lines recording the ip-down run's arguments and environment in `diagFile`.
[[nodiscard]] std::string cleanupScriptHead(std::string_view equals, std::string_view diagFile);
