/*
 * Reads the appliance's session-parameter answer into gSettings and the route tables, and fetches
 * that answer over a checked connection. get_sslvpn_params clears the last session's routes and
 * suffixes first. fetchSessionParams then sends the cookie-bearing GET and passes the answer to
 * applySessionParams. That function screens the answer for a refusal header and the "SessionId"
 * marker, then routes each "key = value" line after it through kParamKeys to a handler or a policy
 * flag. One ParseState carries route, suffix, script-slot and refusal state from line to line.
 */
#include "core/session/session_params.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/base/ossl_ptr.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/netconf/handoff_file.h"
#include "core/netconf/routes.h"
#include "core/base/secret_buffer.h"
#include "core/client/ppp_backend.h"
#include "core/session/cert_validation.h"
#include "core/session/http.h"
#include "core/session/tls_channel.h"

namespace {

// Key and value of one line hold at most this many characters ("%127s = %127[^\n]").
constexpr size_t kParamTextSize = 128;

// Lives for one answer only. slot is shared by every script key, and refused, once set by a PppReq
// line, stops the line loop.
struct ParseState {
  int noRoutes = 0;
  bool routesFound = false;
  char singleSuffix[kParamTextSize] = {};  // "dnsSuffix" of older appliances, used only alone
  int slot = -1;                           // the script slot opened last
  bool refused = false;
  char* errorText = nullptr;
  int errorTextSize = 0;
};

using Apply = void (*)(ParseState&, const char* value);

// Copies at most maxChars characters and always terminates dst, so longer values are cut: a
// 50-character server name in a 40-byte DNS field keeps 39.
template <size_t N>
void copyText(char (&dst)[N], const char* value, size_t maxChars = N - 1) {
  snprintf(dst, N, "%.*s", static_cast<int>(maxChars), value);
}

// A null buffer or a size below 1 is left alone; otherwise the text, which need not be terminated,
// is cut to errorTextSize - 1 characters.
void copyToError(char* errorText, int errorTextSize, std::string_view text) {
  if (!errorText || errorTextSize < 1) return;
  snprintf(errorText, static_cast<size_t>(errorTextSize), "%.*s", static_cast<int>(text.size()), text.data());
}

// Any non-zero leading integer is on: "1" and "-1" are on, while "0", "" and "yes" are off.
bool decimalOn(const char* value) { return atoi(value) != 0; }
const char* onOff(bool on) { return on ? "on" : "off"; }

// --- routes -------------------------------------------------------------------------------------

void applyRoute(ParseState& st, const char* value) {
  // With noRoutes set, the route keys are read but change nothing, so routesFound stays false.
  if (st.noRoutes) return;
  CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:Found IPv4 route entry: %s", __func__, value);
  save_sslvpn_route_text(value);
  st.routesFound = true;
}

void applyRoute6(ParseState& st, const char* value) {
  if (st.noRoutes) return;
  CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:Found IPv6 route entry: %s", __func__, value);
  save_sslvpn_route6(value);
  st.routesFound = true;
}

void applyTunnelAll(ParseState& st, const char* value) {
  if (st.noRoutes) return;
  CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:Tunnel all mode: %s", __func__, value);
  gSettings.tunnelAllMode = decimalOn(value) ? 1 : 0;
  // Tunnel-all counts as having routes. A value of 0 turns the mode off but never clears a
  // routesFound set by an earlier Route line.
  if (gSettings.tunnelAllMode) st.routesFound = true;
}

void applyIpv6Support(ParseState&, const char* value) {
  // Only the prefixes count: "yes..." sets 1 and "no..." sets 0. Any other value keeps the setting
  // already there.
  if (strncmp(value, "yes", 3) == 0)
    gSettings.ipv6Support = 1;
  else if (strncmp(value, "no", 2) == 0)
    gSettings.ipv6Support = 0;
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:IPv6 support: %s", __func__, onOff(gSettings.ipv6Support));
}

void applyClientIpv6(ParseState&, const char* value) {
  copyText(gSettings.clientIpv6Addr, value);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Client IPv6 address: %s", __func__, gSettings.clientIpv6Addr);
}

// --- DNS ----------------------------------------------------------------------------------------

void applySingleSuffix(ParseState& st, const char* value) {
  CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:Deprecated DNS suffix: %s", __func__, value);
  // Kept only in ParseState, where a later line replaces an earlier one. It reaches gSettings only
  // at the end of applySessionParams.
  copyText(st.singleSuffix, value);
}

void applySuffix(ParseState&, const char* value) {
  CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:DNS suffix: %s", __func__, value);
  // A negative count is taken as 0. Once the count reaches kMaxDnsSuffixes, further suffixes are
  // dropped; the post-increment keeps the count equal to the number of filled entries.
  if (gSettings.dnsSuffixCount < 0) gSettings.dnsSuffixCount = 0;
  if (gSettings.dnsSuffixCount >= kMaxDnsSuffixes) {
    CVLOG(CVLOG_ERROR, CVLOG_DNS, "Max DNS suffixes configured: %d, not all DNS suffixes are set", kMaxDnsSuffixes);
    return;
  }
  copyText(gSettings.dnsSuffixes[gSettings.dnsSuffixCount++], value);
}

template <char (GlobalSettings::*Server)[40], int Number>
void applyDnsServer(ParseState&, const char* value) {
  CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:DNS %d: %s", __func__, Number, value);
  // The appliance sends 0.0.0.0 for "no server"; the field keeps what the driver reset it to.
  if (strcmp(value, "0.0.0.0") != 0) copyText(gSettings.*Server, value);
}

// --- PPP ----------------------------------------------------------------------------------------

// The mode value named by `value` when this host can run it: 1 sync, 2 async; 0 when it cannot
// (or the name is not a mode); -1 for a name that is no mode at all.
int supportedPppMode(const char* value) {
  if (strcmp(value, "async") == 0) return gClientCapabilities.asyncSupported ? 2 : 0;
  if (strcmp(value, "sync") == 0) return gClientCapabilities.syncSupported ? 1 : 0;
  return -1;
}

void applyPppPref(ParseState&, const char* value) {
  int mode = supportedPppMode(value);
  // A preferred mode this host cannot run, or an unknown name, leaves pppMode as it was, which is
  // 0 after resetSessionFieldsForAttempt.
  if (mode > 0) gSettings.pppMode = mode;
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:PPP mode preferred: %s, using %d", __func__, value, gSettings.pppMode);
}

void applyPppReq(ParseState& st, const char* value) {
  // Unlike a preference, a required known mode that the host lacks (0) refuses the session and
  // ends the parse. An unknown name (-1) is ignored.
  int mode = supportedPppMode(value);
  if (mode > 0) {
    gSettings.pppMode = mode;
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:PPP mode required: %s", __func__, value);
  } else if (mode == 0) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s", kUnsupportedPppModeText);
    copyToError(st.errorText, st.errorTextSize, kUnsupportedPppModeText);
    st.refused = true;
  }
}

void applyFrameEncoded(ParseState&, const char* value) {
  gSettings.pppFrameEncoded = decimalOn(value) ? 1 : 0;
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:PPP frame encoding: %s", __func__, onOff(gSettings.pppFrameEncoded));
}

// --- script slots -------------------------------------------------------------------------------

// "scriptPath" and "remoteScripts" share one counter, so the slot number is also the number of the
// slot's download directory. Slots past the last are dropped.
bool openSlot(ParseState& st) {
  // The slot starts at -1, so the first opening gives 0. Once it reaches kMaxScripts it stays
  // there, and every further opening fails without indexing past the arrays.
  if (st.slot < kMaxScripts) ++st.slot;
  if (st.slot >= kMaxScripts) {
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:all %d script slots in use; ignored", __func__, kMaxScripts);
    return false;
  }
  return true;
}

// Null before any slot is opened, so a scriptArgs or scriptDir line that comes before any slot is
// opened is dropped.
ScriptEntry* currentSlot(const ParseState& st) {
  return st.slot >= 0 && st.slot < kMaxScripts ? &gSettings.scripts[st.slot] : nullptr;
}

void applyScriptPath(ParseState& st, const char* value) {
  if (!openSlot(st)) return;
  copyText(gSettings.scripts[st.slot].scriptPath, value);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Script %d path: %s", __func__, st.slot, value);
}

template <char (ScriptEntry::*Field)[256]>
void applyScriptField(ParseState& st, const char* value) {
  if (ScriptEntry* entry = currentSlot(st)) {
    copyText(entry->*Field, value);
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Script %d: %s", __func__, st.slot, value);
  }
}

void applyRemoteScripts(ParseState& st, const char* value) {
  if (!openSlot(st)) return;
  copyText(gSettings.remoteScripts[st.slot].name, value);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Script %d files: %s", __func__, st.slot, value);
}

// Every row of kParamKeys has either an apply handler or a flag, never both.
struct ParamKey {
  const char* key;
  Apply apply;
  uint8_t GlobalSettings::*flag;  // the policy flag the key sets, when it is one
};

// Keys match exactly and case-sensitively, so "dnsSuffix" and "dnsSuffixes" are separate rows. A
// key repeated in the answer is applied again each time.
constexpr ParamKey kParamKeys[] = {
    {"Route", applyRoute, nullptr},
    {"Ipv6Route", applyRoute6, nullptr},
    {"ipv6Support", applyIpv6Support, nullptr},
    {"GlobalIPv6Addr", applyClientIpv6, nullptr},
    {"TunnelAllMode", applyTunnelAll, nullptr},
    {"dnsSuffix", applySingleSuffix, nullptr},
    {"dnsSuffixes", applySuffix, nullptr},
    {"UninstallAfterExit", nullptr, &GlobalSettings::uninstallAfterExit},
    {"ExitAfterDisconnect", nullptr, &GlobalSettings::exitAfterDisconnect},
    {"NoProfileCreate", nullptr, &GlobalSettings::noProfileCreate},
    {"AllowSavePassword", nullptr, &GlobalSettings::allowSavePassword},
    {"AllowSaveUser", nullptr, &GlobalSettings::allowSaveUser},
    {"dns1", applyDnsServer<&GlobalSettings::dns1, 1>, nullptr},
    {"dns2", applyDnsServer<&GlobalSettings::dns2, 2>, nullptr},
    {"pppFrameEncoded", applyFrameEncoded, nullptr},
    {"PppPref", applyPppPref, nullptr},
    {"PppReq", applyPppReq, nullptr},
    {"scriptPath", applyScriptPath, nullptr},
    {"scriptArgs", applyScriptField<&ScriptEntry::scriptArgs>, nullptr},
    {"scriptDir", applyScriptField<&ScriptEntry::scriptDir>, nullptr},
    {"remoteScripts", applyRemoteScripts, nullptr},
};

void applyLine(ParseState& st, const char* key, const char* value) {
  // The first equal key wins. A key not in the table is ignored.
  for (const auto& k : kParamKeys) {
    if (strcmp(k.key, key) != 0) continue;
    if (k.flag) {
      // Policy flags are stored as 0 or 1, so "AllowSaveUser = 2" stores 1.
      gSettings.*k.flag = decimalOn(value) ? 1 : 0;
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s: %s", __func__, key, onOff(gSettings.*k.flag));
    } else {
      k.apply(st, value);
    }
    return;
  }
}

// True when the raw answer carries a non-zero X-ZN-error header.
bool applianceRefused(std::string_view answer) {
  // Only the first 127 characters of the value reach atoi. "X-ZN-error: 0", a non-numeric value or
  // a missing header do not count as a refusal.
  auto error = http::findHeader(answer, "X-ZN-error:");
  return error.status == http::HeaderStatus::Found && atoi(std::string(error.value.substr(0, 127)).c_str()) != 0;
}

}  // namespace

std::string sessionParamsTarget(bool supportsIpv6) {
  return std::string("/cgi-bin/sslvpnclient?launchplatform=mac&znProto=3&supportipv6=") +
         (supportsIpv6 ? "yes" : "no");
}

void resetSessionFieldsForAttempt() {
  gSettings.pppFrameEncoded = 1;
  gSettings.dns1[0] = '\0';
  gSettings.dns2[0] = '\0';
  gSettings.pppMode = 0;
}

void resetSessionParams() {
  clear_sslvpn_routes();
  gSettings.dnsSuffixCount = 0;
  // The hand-off file carries every non-empty entry, so a longer list of the last session must not
  // show through behind a shorter new one.
  memset(gSettings.dnsSuffixes, 0, sizeof gSettings.dnsSuffixes);
}

int applySessionParams(const char* answer, int noRoutes, char* errorText, int errorTextSize) {
  const std::string_view text = answer ? std::string_view(answer) : std::string_view();
  // The refusal is checked first, so a refused answer needs no "SessionId" and changes no setting.
  // A missing X-ZN-message leaves errorText empty.
  if (applianceRefused(text)) {
    auto message = http::findHeader(text, "X-ZN-message:");
    copyToError(errorText, errorTextSize,
                message.status == http::HeaderStatus::Found ? message.value : std::string_view());
    return SESSION_PARAMS_REFUSED;
  }
  if (text.empty()) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "failed to retrieve server route");
    return SESSION_PARAMS_FAILED;
  }
  // Parameters start on the line after the one holding the first "SessionId"; the status line and
  // headers before it are skipped.
  size_t marker = text.find("SessionId");
  if (marker == std::string_view::npos) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "unexpected response while retriving session ID");
    return SESSION_PARAMS_FAILED;
  }

  // Script slots are rebuilt for each answer, so a slot the answer does not name stays all zero.
  memset(gSettings.scripts, 0, sizeof gSettings.scripts);
  memset(gSettings.remoteScripts, 0, sizeof gSettings.remoteScripts);

  ParseState st;
  st.noRoutes = noRoutes;
  st.errorText = errorText;
  st.errorTextSize = errorTextSize;

  char key[kParamTextSize];
  char value[kParamTextSize];
  std::string line;
  // Each pass takes the text from one line feed to the next, or to the end for a final line
  // without one.
  size_t pos = text.find('\n', marker);
  while (pos != std::string_view::npos && !st.refused) {
    size_t start = pos + 1;
    pos = text.find('\n', start);
    line.assign(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    // The appliance's own line format: the key must be followed by white space before "=", and a
    // carriage return before the line feed stays part of the value.
    if (sscanf(line.c_str(), "%127s = %127[^\n]", key, value) != 2) continue;
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Read key/value pair: %s = %s", __func__, key, value);
    applyLine(st, key, value);
  }
  // These buffers held parameter text, so they are wiped on every path before the result is
  // returned.
  secureWipe(key, sizeof key);
  secureWipe(value, sizeof value);
  secureWipe(line.data(), line.size());
  if (st.refused) return SESSION_PARAMS_REFUSED;

  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:remoteRoutes = %d", __func__, st.routesFound ? 1 : 0);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:multiple_instance = %d", __func__, noRoutes);
  // With noRoutes set, a session without routes is accepted. Otherwise it ends as NO_ROUTES,
  // before the suffix fallback below.
  if (!st.routesFound && !noRoutes) return SESSION_PARAMS_NO_ROUTES;

  // The legacy suffix is used only when no dnsSuffixes line filled an entry: "dnsSuffix = corp"
  // alone gives dnsSuffixes[0] "corp" and a count of 1.
  if (gSettings.dnsSuffixCount == 0 && st.singleSuffix[0] != '\0') {
    copyText(gSettings.dnsSuffixes[0], st.singleSuffix);
    gSettings.dnsSuffixCount = 1;
  }
  return SESSION_PARAMS_OK;
}

namespace {

int fetchSessionParams(SSL_CTX* ctx, char* destination, const SessionToken& token, int noRoutes, int timeout,
                       char* errorText, int errorTextSize) {
  // Nothing is sent unless the certificate check passed. Every failure to connect, build the
  // request, read the token or send ends as SESSION_PARAMS_FAILED.
  SslConnPtr conn(get_ssl_conn(ctx, destination));
  if (!conn || ValidateServerCertificate(conn.get(), destination, 0) != 1) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "error verifing server's certificate");
    return SESSION_PARAMS_FAILED;
  }
  const std::string target = sessionParamsTarget(clientSystemSupportsIpv6());
  HttpReqPtr req(httpReqNew("GET", destination, target.c_str(), nullptr, nullptr));
  if (!req) return SESSION_PARAMS_FAILED;
  {
    // An unreadable token fails here instead of sending a request without the cookie.
    std::optional<SecretBuffer> cookie = token.cookieForm();
    if (!cookie) {
      CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:session token could not be read", __func__);
      return SESSION_PARAMS_FAILED;
    }
    if (!httpReqAddCookie(req.get(), "swap", cookie->c_str())) return SESSION_PARAMS_FAILED;
  }  // the cookie text is wiped here
  HttpResPtr res(httpReqSend(req.get(), conn.get(), timeout));
  req.reset();
  if (!res) return SESSION_PARAMS_FAILED;
  // A refusal returns 5 with the appliance's text in errorText. Only OK goes on to the hand-off
  // file.
  int result = applySessionParams(httpResGetContent(res.get()), noRoutes, errorText, errorTextSize);
  // Without a fresh hand-off file the link-up could not install this session's routes and DNS, or
  // could find another user's: the attempt ends here.
  // Only pppd's hook runs read the file; the built-in engine's link-up works from these settings.
  if (result == SESSION_PARAMS_OK && currentPppBackend() == PppBackend::Pppd && !write_cvsettings_file())
    result = SESSION_PARAMS_FAILED;
  return result;
}

}  // namespace

int get_sslvpn_params(SSL_CTX* ctx, char* destination, const SessionToken& token, int noRoutes, int timeout,
                      char* errorText, int errorTextSize) {
  resetSessionParams();
  int result = fetchSessionParams(ctx, destination, token, noRoutes, timeout, errorText, errorTextSize);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Returning %d", __func__, result);
  return result;
}
