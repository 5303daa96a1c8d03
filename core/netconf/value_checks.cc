/*
 * Checks address and host-name text without touching the network. The address checks copy the view
 * into a terminated string for inet_pton. The prefix check splits at the first slash and reads the
 * length with from_chars. The host-name check walks the dot-separated labels.
 */
#include "core/netconf/value_checks.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace {

bool parses(int family, std::string_view text) {
  // inet_pton wants a terminated string; an embedded NUL must not cut the text short.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  const std::string copy(text);
  unsigned char buf[16];
  return inet_pton(family, copy.c_str(), buf) == 1;
}

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool isIpv4Address(std::string_view text) { return parses(AF_INET, text); }

bool isIpv6Address(std::string_view text) { return parses(AF_INET6, text); }

bool isIpAddress(std::string_view text) { return isIpv4Address(text) || isIpv6Address(text); }

bool isIpv6Prefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return isIpv6Address(text);
  const std::string_view length = text.substr(slash + 1);
  unsigned value = 0;
  // from_chars takes no sign or space, so "/+64" and "/ 64" fail; "fd00::/" fails on the empty
  // length.
  const auto [end, err] = std::from_chars(length.data(), length.data() + length.size(), value);
  return !length.empty() && err == std::errc() && end == length.data() + length.size() && value <= 128 &&
         isIpv6Address(text.substr(0, slash));
}

bool isHostName(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  // Looping while start <= size checks the label after the last dot. For "a.b", start goes 0, 2,
  // then 4 and the loop stops. For "a..b" the empty label fails.
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!isLabelChar(c)) return false;
    start = end + 1;
  }
  return true;
}
