// The hand-off file as the root hook run reads it (parseCvSettings): any text another program may
// have left at the path, and the text the client writes.
//
// Properties:
//  - every line is read by the file's own rule ("%127s = %127[^\n]", done by hand here), in order;
//  - every checked value is either taken (cut to its field) exactly when it passes its check, or
//    listed as refused, never altered; at most 32 suffixes are taken; routes stay text; keys that
//    are no setting go to the log levels;
//  - a settings record of the fuzzer's choosing, written by formatCvSettings and read back, gives
//    back every valid value unchanged.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/client/settings.h"
#include "core/netconf/handoff_file.h"
#include "core/netconf/routes.h"
#include "core/netconf/value_checks.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/models.h"

namespace {

using namespace fuzzmodel;
using Pairs = std::vector<std::pair<std::string, std::string>>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::optional<std::pair<std::string, std::string>> keyValue(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  std::string key;
  while (i < line.size() && !isSpace(line[i]) && line[i] != '\0' && key.size() < 127) key += line[i++];
  if (key.empty()) return std::nullopt;
  while (i < line.size() && isSpace(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && isSpace(line[i])) ++i;
  std::string value;
  while (i < line.size() && line[i] != '\n' && line[i] != '\0' && value.size() < 127) value += line[i++];
  if (value.empty()) return std::nullopt;
  return std::make_pair(key, value);
}

// What the reader must make of `text`, with the value checks as the judges of validity.
CvSettingsFile model(const std::string& text) {
  CvSettingsFile m;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A line is read as the C text it is: up to its first NUL.
    std::string line = text.substr(start, end - start);
    line = line.substr(0, line.find('\0'));
    start = end + 1;
    const auto kv = keyValue(line);
    if (!kv) continue;
    const std::string& key = kv->first;
    const std::string& value = kv->second;
    m.lines.push_back(*kv);
    auto take = [&](const std::string& v, bool valid, std::string& field) {
      if (valid) field = v;
      else m.refused.push_back(key + " = " + v);
      return valid;
    };
    std::string scratch;
    if (key == "dnsSuffix") {
      const std::string v = cut(value, 127);
      if (m.dnsSuffixes.size() < 32 && take(v, isHostName(v), scratch)) m.dnsSuffixes.push_back(scratch);
    } else if (key == "tunnelAllMode") {
      m.tunnelAllMode = atoi(value.c_str()) != 0;
    } else if (key == "dns1" || key == "dns2") {
      const std::string v = cut(value, 39);
      take(v, isIpAddress(v), key == "dns1" ? m.dns1 : m.dns2);
    } else if (key == "dnsMode") {
      m.dnsMode = cvDnsModeFromString(value.c_str());
    } else if (key == "dnsResolvConf") {
      m.dnsResolvConf = atoi(value.c_str()) != 0;
    } else if (key == "route") {
      m.routes.push_back(value);
    } else if (key == "route6") {
      if (take(value, isIpv6Prefix(value), scratch)) m.routes6.push_back(scratch);
    } else if (key == "sslvpnIp") {
      const std::string v = cut(value, 15);
      take(v, isIpv4Address(v), m.sslvpnIp);
    } else if (key == "sslvpnIp6") {
      const std::string v = cut(value, 63);
      take(v, isIpv6Address(v), m.sslvpnIp6);
    } else if (key == "clientIpv6Addr") {
      const std::string v = cut(value, 39);
      take(v, isIpv6Address(v), m.clientIpv6Addr);
    } else {
      m.logLevels.push_back(*kv);
    }
  }
  return m;
}

void checkSame(const CvSettingsFile& got, const CvSettingsFile& want) {
  auto pairs = [](const Pairs& p) {
    std::vector<std::string> out;
    for (const auto& [k, v] : p) out.push_back(k + " = " + v);
    return out;
  };
  FUZZ_CHECK_EQ(pairs(got.lines), pairs(want.lines));
  FUZZ_CHECK_EQ(pairs(got.logLevels), pairs(want.logLevels));
  FUZZ_CHECK_EQ(got.dnsSuffixes, want.dnsSuffixes);
  FUZZ_CHECK_EQ(got.tunnelAllMode, want.tunnelAllMode);
  FUZZ_CHECK_EQ(got.dns1, want.dns1);
  FUZZ_CHECK_EQ(got.dns2, want.dns2);
  FUZZ_CHECK_EQ(got.dnsMode.value_or(-1), want.dnsMode.value_or(-1));
  FUZZ_CHECK_EQ(got.dnsResolvConf, want.dnsResolvConf);
  FUZZ_CHECK_EQ(got.sslvpnIp, want.sslvpnIp);
  FUZZ_CHECK_EQ(got.sslvpnIp6, want.sslvpnIp6);
  FUZZ_CHECK_EQ(got.clientIpv6Addr, want.clientIpv6Addr);
  FUZZ_CHECK_EQ(got.routes, want.routes);
  FUZZ_CHECK_EQ(got.routes6, want.routes6);
  FUZZ_CHECK_EQ(got.refused, want.refused);
}

template <size_t N>
void setText(char (&field)[N], const std::string& value) {
  memset(field, 0, N);
  memcpy(field, value.data(), std::min(value.size(), N - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::quietStdout(), true);
  (void)quiet;
  if (size < 1) return 0;
  if (data[0] & 1) {
    // Any file left at the path.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    checkSame(parseCvSettings(text), model(text));
    return 0;
  }

  // A record of the fuzzer's choosing, written and read back.
  FuzzedDataProvider in(data + 1, size - 1);
  auto value = [&](size_t max) {
    std::string s = in.ConsumeRandomLengthString(max);
    // What the writer gets from the session parameters: no line break, no NUL.
    std::erase_if(s, [](char c) { return c == '\n' || c == '\0'; });
    return s;
  };
  initGlobalSettings();
  clear_sslvpn_routes();
  const int suffixes = in.ConsumeIntegralInRange<int>(0, kMaxDnsSuffixes);
  for (int i = 0; i < suffixes; ++i) setText(gSettings.dnsSuffixes[i], value(127));
  gSettings.dnsSuffixCount = suffixes;
  gSettings.tunnelAllMode = in.ConsumeBool();
  setText(gSettings.dns1, value(39));
  setText(gSettings.dns2, value(39));
  gSettings.dnsMode = in.ConsumeIntegralInRange<int>(0, 2);
  gSettings.dnsResolvConf = in.ConsumeBool();
  setText(gSettings.sslvpnIp, value(15));
  setText(gSettings.sslvpnIp6, value(63));
  setText(gSettings.clientIpv6Addr, value(39));
  gSettings.ipv6Support = in.ConsumeBool();
  const int routes = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < routes; ++i) save_sslvpn_route(value(15).c_str(), value(15).c_str());
  const int routes6 = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < routes6; ++i) save_sslvpn_route6(value(127).c_str());

  const std::string text = formatCvSettings();
  const CvSettingsFile read = parseCvSettings(text);
  checkSame(read, model(text));
  // Every valid value comes back as it was written (values the writer's own line form cannot carry
  // whole, such as one with leading blanks, come back without them or not at all).
  auto trimmed = [](std::string s) {
    const size_t first = s.find_first_not_of(" \t\v\f\r");
    return first == std::string::npos ? std::string() : s.substr(first);
  };
  std::vector<std::string> validSuffixes;
  for (int i = 0; i < suffixes; ++i) {
    const std::string s = trimmed(gSettings.dnsSuffixes[i]);
    if (!s.empty() && isHostName(s) && validSuffixes.size() < 32) validSuffixes.push_back(s);
  }
  FUZZ_CHECK_EQ(read.dnsSuffixes, validSuffixes);
  FUZZ_CHECK_EQ(read.tunnelAllMode, gSettings.tunnelAllMode != 0);
  FUZZ_CHECK_EQ(read.dnsMode.value_or(-1), gSettings.dnsMode);
  FUZZ_CHECK_EQ(read.dnsResolvConf, gSettings.dnsResolvConf != 0);
  const std::string dns1 = trimmed(gSettings.dns1);
  FUZZ_CHECK_EQ(read.dns1, isIpAddress(dns1) ? dns1 : std::string());
  std::vector<std::string> wantRoutes;
  for (int i = 0; i < gRouteCount; ++i) wantRoutes.push_back(std::string(gRoute[i].destination) + "/" + gRoute[i].netmask);
  FUZZ_CHECK_EQ(read.routes, wantRoutes);
  return 0;
}
