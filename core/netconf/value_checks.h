// Checks for the values that reach the resolver configuration and the route tools from files and
// variables the hook run does not own (the hand-off file, the environment): each must be one
// address or one host name, so that none of them can add a line or a word.
#pragma once

#include <string_view>

// A dotted IPv4 address ("192.0.2.1").
[[nodiscard]] bool isIpv4Address(std::string_view text);
// An IPv6 address in any of its text forms ("fd00::1").
[[nodiscard]] bool isIpv6Address(std::string_view text);
[[nodiscard]] bool isIpAddress(std::string_view text);
// An IPv6 address with an optional "/length" of 0 to 128 ("fd00:1::/64", "::/0").
[[nodiscard]] bool isIpv6Prefix(std::string_view text);
// A DNS name: dot-separated labels of letters, digits, "-" and "_", each 1 to 63 characters and
// not starting or ending with "-"; one trailing dot is allowed.
[[nodiscard]] bool isHostName(std::string_view text);
