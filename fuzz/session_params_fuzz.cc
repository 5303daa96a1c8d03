// The session parameters and what consumes them: the settings record and route tables they fill,
// the hand-off text the link-up run reads, the route commands run as root, and the script names and
// commands of the post-connection scripts.
//
// The input is the raw parameter answer, after two bytes that choose the host's PPP capabilities,
// the no-routes flag and the size of the error text buffer.
//
// Properties:
//  - the result and every field agree with a model that reads the lines by the answer's own rule
//    ("%127s = %127[^\n]", done by hand) and applies the key table;
//  - the hand-off text is one "key = value" line per setting, and reading it back with the same
//    rule gives exactly the session's suffixes, DNS servers, routes and modes: no value can add or
//    break a line;
//  - every value placed in a route or IPv6 route command reaches the shell as exactly one word, in
//    the place the command gives it; a command is refused rather than cut when it is too long;
//  - a script name is used only when it names a file inside its slot's directory, and a script
//    command runs in its directory as given, as one word.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/client/ipv4_utils.h"
#include "core/base/shell.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/netconf/handoff_file.h"
#include "core/netconf/route_commands.h"
#include "core/netconf/routes.h"
#include "core/session/remote_scripts.h"
#include "core/session/session_params.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/models.h"
#include "fuzz/shell_words.h"

namespace {

using namespace fuzzmodel;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "%127s = %127[^\n]" by hand: a word of at most 127 characters, optional blanks, "=", optional
// blanks, then at most 127 characters up to the line end. Both parts must be there.
std::optional<std::pair<std::string, std::string>> keyValue(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  std::string key;
  while (i < line.size() && !isSpace(line[i]) && key.size() < 127) key += line[i++];
  if (key.empty()) return std::nullopt;
  while (i < line.size() && isSpace(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && isSpace(line[i])) ++i;
  std::string value;
  while (i < line.size() && line[i] != '\n' && value.size() < 127) value += line[i++];
  if (value.empty()) return std::nullopt;
  return std::make_pair(key, value);
}

// "%15[0-9.]/%15[0-9.]" by hand, then the dotted-quad test of the route table.
std::optional<std::pair<std::string, std::string>> routeOf(const std::string& text) {
  auto part = [&](size_t& i) {
    std::string s;
    while (i < text.size() && s.size() < 15 && (isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      s += text[i++];
    return s;
  };
  size_t i = 0;
  const std::string destination = part(i);
  if (destination.empty() || i >= text.size() || text[i] != '/') return std::nullopt;
  ++i;
  const std::string netmask = part(i);
  if (netmask.empty()) return std::nullopt;
  auto quad = [](const std::string& s) { return std::count(s.begin(), s.end(), '.') == 3; };
  if (!quad(destination) || !quad(netmask)) return std::nullopt;
  return std::make_pair(destination, netmask);
}

struct Model {
  int result = SESSION_PARAMS_OK;
  std::string errorText;
  std::vector<std::pair<std::string, std::string>> routes;
  std::vector<std::string> routes6;
  std::vector<std::string> suffixes;
  std::string singleSuffix;
  bool routesFound = false;
  int tunnelAll = 0, ipv6Support = 0, frameEncoded = 0, pppMode = 0;
  int flags[5] = {};
  std::string clientIpv6, dns1, dns2;
  int slot = -1;
  std::string scriptPath[4], scriptArgs[4], scriptDir[4], remote[4];
  std::vector<std::pair<std::string, std::string>> lines;  // every key and value read
};

Model modelApply(const std::string& text, bool noRoutes, bool sync, bool async) {
  Model m;
  if (const auto error = header(text, "X-ZN-error:"); error && atoi(cut(*error, 127).c_str()) != 0) {
    m.result = SESSION_PARAMS_REFUSED;
    m.errorText = header(text, "X-ZN-message:").value_or("");
    return m;
  }
  const size_t marker = text.find("SessionId");
  if (text.empty() || marker == std::string::npos) {
    m.result = SESSION_PARAMS_FAILED;
    return m;
  }
  static const char* const kFlagKeys[] = {"UninstallAfterExit", "ExitAfterDisconnect", "NoProfileCreate",
                                          "AllowSavePassword", "AllowSaveUser"};
  for (size_t pos = text.find('\n', marker); pos != std::string::npos;) {
    const size_t start = pos + 1;
    pos = text.find('\n', start);
    const auto kv = keyValue(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (!kv) continue;
    const auto& [key, value] = *kv;
    m.lines.push_back(*kv);
    const bool on = atoi(value.c_str()) != 0;
    if (key == "Route" && !noRoutes) {
      if (const auto r = routeOf(value); r && m.routes.size() < kMaxRoutes) m.routes.push_back(*r);
      m.routesFound = true;
    } else if (key == "Ipv6Route" && !noRoutes) {
      if (m.routes6.size() < kMaxRoutes6) m.routes6.push_back(value);
      m.routesFound = true;
    } else if (key == "ipv6Support") {
      if (value.starts_with("yes")) m.ipv6Support = 1;
      else if (value.starts_with("no")) m.ipv6Support = 0;
    } else if (key == "GlobalIPv6Addr") {
      m.clientIpv6 = cut(value, 39);
    } else if (key == "TunnelAllMode" && !noRoutes) {
      m.tunnelAll = on;
      if (on) m.routesFound = true;
    } else if (key == "dnsSuffix") {
      m.singleSuffix = value;
    } else if (key == "dnsSuffixes") {
      if (m.suffixes.size() < kMaxDnsSuffixes) m.suffixes.push_back(value);
    } else if (key == "dns1" || key == "dns2") {
      if (value != "0.0.0.0") (key == "dns1" ? m.dns1 : m.dns2) = cut(value, 39);
    } else if (key == "pppFrameEncoded") {
      m.frameEncoded = on;
    } else if (key == "PppPref") {
      if (value == "async" && async) m.pppMode = 2;
      if (value == "sync" && sync) m.pppMode = 1;
    } else if (key == "PppReq" && (value == "async" || value == "sync")) {
      const bool can = value == "async" ? async : sync;
      if (!can) {
        m.result = SESSION_PARAMS_REFUSED;
        m.errorText = kUnsupportedPppModeText;
        return m;
      }
      m.pppMode = value == "async" ? 2 : 1;
    } else if (key == "scriptPath" || key == "remoteScripts") {
      if (m.slot < kMaxScripts) ++m.slot;
      if (m.slot < kMaxScripts) (key == "scriptPath" ? m.scriptPath : m.remote)[m.slot] = value;
    } else if ((key == "scriptArgs" || key == "scriptDir") && m.slot >= 0 && m.slot < kMaxScripts) {
      (key == "scriptArgs" ? m.scriptArgs : m.scriptDir)[m.slot] = value;
    } else {
      for (int f = 0; f < 5; ++f)
        if (key == kFlagKeys[f]) m.flags[f] = on;
    }
  }
  if (!m.routesFound && !noRoutes) {
    m.result = SESSION_PARAMS_NO_ROUTES;
    return m;
  }
  if (m.suffixes.empty() && !m.singleSuffix.empty()) m.suffixes.push_back(m.singleSuffix);
  return m;
}

template <size_t N>
std::string field(const char (&text)[N]) {
  FUZZ_CHECK(memchr(text, '\0', N) != nullptr);
  return std::string(text);
}

void checkRecord(const Model& m) {
  FUZZ_CHECK_EQ(gRouteCount, static_cast<int>(m.routes.size()));
  for (size_t i = 0; i < m.routes.size(); ++i) {
    FUZZ_CHECK_EQ(field(gRoute[i].destination), m.routes[i].first);
    FUZZ_CHECK_EQ(field(gRoute[i].netmask), m.routes[i].second);
  }
  FUZZ_CHECK_EQ(gRoute6Count, static_cast<int>(m.routes6.size()));
  for (size_t i = 0; i < m.routes6.size(); ++i) FUZZ_CHECK_EQ(field(gRoute6[i]), m.routes6[i]);
  if (m.result != SESSION_PARAMS_OK) return;
  FUZZ_CHECK_EQ(gSettings.dnsSuffixCount, static_cast<int>(m.suffixes.size()));
  for (size_t i = 0; i < kMaxDnsSuffixes; ++i)
    FUZZ_CHECK_EQ(field(gSettings.dnsSuffixes[i]), i < m.suffixes.size() ? m.suffixes[i] : std::string());
  FUZZ_CHECK_EQ(static_cast<int>(gSettings.tunnelAllMode), m.tunnelAll);
  FUZZ_CHECK_EQ(static_cast<int>(gSettings.ipv6Support), m.ipv6Support);
  FUZZ_CHECK_EQ(static_cast<int>(gSettings.pppFrameEncoded), m.frameEncoded);
  FUZZ_CHECK_EQ(gSettings.pppMode, m.pppMode);
  const uint8_t flags[5] = {gSettings.uninstallAfterExit, gSettings.exitAfterDisconnect, gSettings.noProfileCreate,
                            gSettings.allowSavePassword, gSettings.allowSaveUser};
  for (int f = 0; f < 5; ++f) FUZZ_CHECK_EQ(static_cast<int>(flags[f]), m.flags[f]);
  FUZZ_CHECK_EQ(field(gSettings.clientIpv6Addr), m.clientIpv6);
  FUZZ_CHECK_EQ(field(gSettings.dns1), m.dns1);
  FUZZ_CHECK_EQ(field(gSettings.dns2), m.dns2);
  for (int s = 0; s < kMaxScripts; ++s) {
    FUZZ_CHECK_EQ(field(gSettings.scripts[s].scriptPath), m.scriptPath[s]);
    FUZZ_CHECK_EQ(field(gSettings.scripts[s].scriptArgs), m.scriptArgs[s]);
    FUZZ_CHECK_EQ(field(gSettings.scripts[s].scriptDir), m.scriptDir[s]);
    FUZZ_CHECK_EQ(field(gSettings.remoteScripts[s].name), m.remote[s]);
  }
}

// The hand-off text, read back line by line with the reader's rule.
void checkHandoff(const Model& m) {
  const std::string text = formatCvSettings();
  FUZZ_CHECK(text.empty() || text.back() == '\n');
  std::vector<std::pair<std::string, std::string>> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    // The appliance's address is written even when it is empty; the reader's rule then skips the
    // line, which carries nothing.
    if (line == "sslvpnIp = ") continue;
    const auto kv = keyValue(line);
    FUZZ_CHECK(kv.has_value());
    // The writer's own form, so nothing was cut or split on the way.
    FUZZ_CHECK_EQ(line, kv->first + " = " + kv->second);
    lines.push_back(*kv);
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (int c = 0; c < kCvlogCategoryCount; ++c)
    want.emplace_back(cvlogCategoryStrings[c], cvlogPriorityStrings[cvlogGetPriority(c)]);
  for (const auto& s : m.suffixes) want.emplace_back("dnsSuffix", s);
  want.emplace_back("tunnelAllMode", std::to_string(m.tunnelAll));
  if (!m.dns1.empty()) want.emplace_back("dns1", m.dns1);
  if (!m.dns2.empty()) want.emplace_back("dns2", m.dns2);
  want.emplace_back("dnsMode", cvDnsModeToString(static_cast<unsigned>(gSettings.dnsMode)));
  if (gSettings.dnsResolvConf) want.emplace_back("dnsResolvConf", "1");
  if (!m.clientIpv6.empty()) want.emplace_back("clientIpv6Addr", m.clientIpv6);
  for (const auto& r : m.routes) want.emplace_back("route", r.first + "/" + r.second);
  if (m.ipv6Support)
    for (const auto& r : m.routes6) want.emplace_back("route6", r);
  FUZZ_CHECK_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    FUZZ_CHECK_EQ(lines[i].first, want[i].first);
    FUZZ_CHECK_EQ(lines[i].second, want[i].second);
  }
}

void checkRouteCommand(const std::string& dst, const std::string& mask, const char* gateway, const std::string& dev,
                       int kind, bool netTools) {
  const RouteCommands cmds = buildRouteCommands(dst.c_str(), mask.c_str(), gateway, dev.c_str(), kind, netTools);
  const bool ownExtent = dst.find('/') != std::string::npos || dst == "default";
  for (const bool add : {true, false}) {
    const auto words = shellWords(add ? cmds.add : cmds.remove);
    FUZZ_CHECK(words.has_value());
    std::vector<std::string> want;
    if (netTools) {
      want = {"/sbin/route", add ? "add" : "delete"};
      if (!ownExtent && kind == ROUTE_HOST) want.push_back("-host");
      if (!ownExtent && kind == ROUTE_NET) want.push_back("-net");
      want.push_back(dst);
      if (!ownExtent && kind == ROUTE_NET) want.insert(want.end(), {"netmask", mask});
      if (gateway) want.insert(want.end(), {"gw", gateway});
    } else {
      std::string target;
      if (ownExtent || kind == ROUTE_HOST || kind == ROUTE_AUTO) target = dst;
      else if (kind == ROUTE_NET) target = dst + "/" + std::to_string(ipv4_str2prefixlen(mask.c_str()));
      want = {"/sbin/ip", "route", add ? "add" : "del", target};
      if (gateway) want.insert(want.end(), {"via", gateway});
    }
    want.insert(want.end(), {"dev", dev});
    FUZZ_CHECK_EQ(*words, want);
  }
}

void checkScripts(const Model& m) {
  for (int s = 0; s < kMaxScripts; ++s) {
    const std::string dir = postScriptDir(s);
    std::string_view names = m.remote[s];
    for (size_t pos = 0; pos <= names.size();) {
      const size_t bar = std::min(names.find('|', pos), names.size());
      const std::string name(names.substr(pos, bar - pos));
      pos = bar + 1;
      if (!isPlainScriptName(name)) continue;
      // Used names stay inside the slot's directory and are no control text.
      FUZZ_CHECK(name != "." && name != ".." && name.find('/') == std::string::npos);
      FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    }
    const std::string& path = m.scriptPath[s];
    if (path.starts_with(kPostScriptRoot)) continue;  // judged on the file system, not here
    const std::optional<std::string> command =
        composeScriptCommand(path.c_str(), m.scriptArgs[s].c_str(), m.scriptDir[s].c_str());
    if (path.empty()) {
      FUZZ_CHECK(command && command->empty());
      continue;
    }
    std::string want = m.scriptDir[s].empty() ? "" : "cd " + shellWord(m.scriptDir[s]) + ";";
    want += path;
    if (!m.scriptArgs[s].empty()) want += " " + m.scriptArgs[s];
    FUZZ_CHECK_EQ(command.has_value(), want.size() < 512);
    if (command) FUZZ_CHECK_EQ(*command, want);
    if (!m.scriptDir[s].empty()) {
      const std::string cd = "cd " + shellWord(m.scriptDir[s]);
      FUZZ_CHECK_EQ(shellWords(cd).value_or(std::vector<std::string>()),
                    (std::vector<std::string>{"cd", m.scriptDir[s]}));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::quietStdout(), true);
  (void)quiet;
  if (size < 2) return 0;
  const bool sync = data[0] & 1, async = data[0] & 2, noRoutes = data[0] & 4;
  const int errorSize = data[1];
  const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string text(answer.c_str());

  // As the driver leaves things before an attempt.
  initGlobalSettings();
  gClientCapabilities.syncSupported = sync;
  gClientCapabilities.asyncSupported = async;
  resetSessionParams();

  std::vector<char> errorText(static_cast<size_t>(std::max(errorSize, 1)), '\x55');
  const int result = applySessionParams(answer.c_str(), noRoutes, errorSize > 0 ? errorText.data() : nullptr, errorSize);
  const Model m = modelApply(text, noRoutes, sync, async);
  FUZZ_CHECK_EQ(result, m.result);
  if (result == SESSION_PARAMS_REFUSED && errorSize > 0) FUZZ_CHECK_EQ(std::string(errorText.data()), cut(m.errorText, errorSize - 1));
  checkRecord(m);
  if (result == SESSION_PARAMS_OK) {
    checkHandoff(m);
    checkScripts(m);
  }

  // Route commands with the answer's own values in every place.
  std::vector<std::string> values = {"10.0.0.0", "255.0.0.0", "default", "10.1.0.0/16", ""};
  for (const auto& kv : m.lines)
    if (values.size() < 16) values.push_back(kv.second);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& a = values[i];
    const std::string& b = values[(i + 1) % values.size()];
    const std::string& c = values[(i + 2) % values.size()];
    const std::string& d = values[(i + 3) % values.size()];
    const int kind = static_cast<int>(i % 4);  // 3 is no kind at all
    checkRouteCommand(a, b, (i & 4) ? nullptr : c.c_str(), d, kind, i & 1);
    // The IPv6 forms take a route text and the interface name.
    for (const char* templ : {"/sbin/route -A inet6 add %s dev %s\n", "/sbin/ip -6 route add %s dev %s\n"}) {
      std::string cmd = shellCommand(templ, {a, d});
      FUZZ_CHECK(!cmd.empty() && cmd.back() == '\n');
      cmd.pop_back();
      const auto words = shellWords(cmd);
      FUZZ_CHECK(words.has_value() && words->size() >= 3);
      FUZZ_CHECK_EQ((*words)[words->size() - 3], a);
      FUZZ_CHECK_EQ(words->back(), d);
    }
  }
  return 0;
}
