/*
 * Holds the client's shared state: the settings record, the capability flags, the link-state
 * atomics and the client state behind its accessors. initGlobalSettings zeroes the record and then
 * applies defaults. The Linux compatibility mode is detected from the file system on first use and
 * cached; it then picks one row of PPP script paths and the lsmod path used by the IPv6 probe.
 * isPppSyncEnabled combines the capabilities, the appliance's mode and the preference, and the DNS
 * mode converts to and from its names.
 */
#include "core/client/settings.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/base/shell.h"
#include "core/log/cvlog.h"

GlobalSettings gSettings;
ClientCapabilities gClientCapabilities;

std::atomic<bool> gShouldDisconnect{false};
std::atomic<int> gPppdExitStatus{-1};
std::atomic<int> g_pppd_pid{-1};
std::atomic<int> g_main_pid{0};
std::atomic<int64_t> gTxBytes{0};
std::atomic<int64_t> gRxBytes{0};
std::atomic<time_t> gConnectionStartTime{0};
int gTimeout = 30;
int gSessionTimeout = 30;
const char* gCipher = nullptr;
int gAlwaysTrust = 0;
std::atomic<bool> gAuthFailureFlag{false};
std::atomic<int> gEpcCheckPid{-1};
std::atomic<int> gEpcExitStatus{0};
bool gDaemonMode = false;
int gNoRoutes = 0;

// The index is the dnsMode value: 0 preferRemote, 1 onlyRemote, 2 onlyLocal.
const char* const CV_DNS_MODE_STR[3] = {"preferRemote", "onlyRemote", "onlyLocal"};

namespace {
std::atomic<int> gCorvantisState{STATE_DISCONNECTED};
std::atomic<bool> gConnectionUp{false};
}  // namespace

void initGlobalSettings() {
  // Zeroing the whole record also wipes any earlier preference, so this must run before any setter
  // writes gSettings.
  memset(&gSettings, 0, sizeof gSettings);
  gSettings.autoReconnect = 1;
  gSettings.pppMode = 0;
  gSettings.mtu = 1280;
  gSettings.dnsMode = 0;
}

void initClientCapabilities() {
  gClientCapabilities.syncSupported = 1;
  gClientCapabilities.asyncSupported = 1;
}

void forgetLinkAddresses() {
  gSettings.serverAddress[0] = '\0';
  memset(gSettings.clientIp, 0, sizeof gSettings.clientIp);
  memset(gSettings.clientIpv6Addr, 0, sizeof gSettings.clientIpv6Addr);
  memset(gSettings.sslvpnIp, 0, sizeof gSettings.sslvpnIp);
  memset(gSettings.sslvpnIp6, 0, sizeof gSettings.sslvpnIp6);
}

void preferSyncPpp() { gSettings.pppSync = 1; }

// Returns the state actually held, which can differ from the request: setCorvantisState(2) while
// the state is 4 keeps and returns 4.
int setCorvantisState(int state) {
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:state = %d", __func__, state);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:isConnectionUp()  = %d", __func__, isConnectionUp() ? 1 : 0);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:gShouldDisconnect = %d", __func__, gShouldDisconnect.load() ? 1 : 0);
  // A reconnect stays "reconnecting" through the next attempt's start, until link-up or the end.
  if (!(state == STATE_CONNECTING && gCorvantisState.load() == STATE_RECONNECTING)) gCorvantisState.store(state);
  return gCorvantisState.load();
}

int getCorvantisState() {
  int state = gCorvantisState.load();
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:gCorvantisState = %d", __func__, state);
  return state;
}

bool isConnectionUp() { return gConnectionUp.load(); }
void setConnectionUpFlag(bool up) { gConnectionUp.store(up); }

static bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The arch-release file is tested first, so it gives 2 even when both ip-up.d and ip-down.d exist.
// Mode 1 needs both directories. A null root is treated like "", the real file system.
int settings_internal::detectCompatibilityMode(const char* root) {
  std::string r = root ? root : "";
  struct stat st;
  if (stat((r + "/etc/arch-release").c_str(), &st) == 0) return 2;
  if (isDirectory(r + "/etc/ppp/ip-up.d") && isDirectory(r + "/etc/ppp/ip-down.d")) return 1;
  return 0;
}

int getLinuxCompatibilityMode() {
  // Detected once on the first call; file-system changes after that are not seen by this or any
  // caller.
  static const int mode = settings_internal::detectCompatibilityMode("");
  return mode;
}

const char* getLinuxCompatibilityModeString() {
  static const char* const names[] = {"Default", "SUSE/Ubuntu", "Arch Linux"};
  return names[getLinuxCompatibilityMode()];
}

namespace {
struct ScriptPaths {
  const char* up;
  const char* down;
  const char* down6;
};
// The row index is the compatibility mode, 0 to 2, as returned by getLinuxCompatibilityMode.
constexpr ScriptPaths kScriptPaths[] = {
    {"/etc/ppp/sslvpnroute", "/etc/ppp/sslvpnroutecleanup", "/etc/ppp/sslvpnroute6cleanup"},
    {"/etc/ppp/ip-up.d/sslvpnroute", "/etc/ppp/ip-down.d/sslvpnroutecleanup",
     "/etc/ppp/ipv6-down.d/sslvpnroute6cleanup"},
    {"/etc/ppp/ip-up.d/sslvpnroute.sh", "/etc/ppp/ip-down.d/sslvpnroutecleanup.sh",
     "/etc/ppp/ipv6-down.d/sslvpnroute6cleanup.sh"},
};
}  // namespace

const char* getPppScriptIPv4Up() {
  // Cached on the first call, like the mode it is taken from.
  static const char* const path = kScriptPaths[getLinuxCompatibilityMode()].up;
  return path;
}
const char* getPppScriptIPv4Down() {
  static const char* const path = kScriptPaths[getLinuxCompatibilityMode()].down;
  return path;
}
const char* getPppScriptIPv6Down() {
  static const char* const path = kScriptPaths[getLinuxCompatibilityMode()].down6;
  return path;
}

bool clientSystemSupportsIpv6() {
  // Probed once per process. The kernel module list is checked first; if it lacks ipv6, any inet6
  // address reported by ifconfig (or by ip when ifconfig is unreadable) counts as support.
  static const bool supported = [] {
    // The probes' own complaints (no /proc/modules on a kernel without modules, say) are no news
    // for the user: only the answer counts.
    bool ok = shellSucceeded(runShell(getLinuxCompatibilityMode() == 2 ? "/usr/bin/lsmod 2>/dev/null | grep 'ipv6' >/dev/null 2>&1"
                                                             : "/sbin/lsmod 2>/dev/null | grep 'ipv6' >/dev/null 2>&1"));
    if (!ok) {
      ok = shellSucceeded(runShell(access("/sbin/ifconfig", R_OK) == 0 ? "/sbin/ifconfig 2>/dev/null | grep 'inet6' >/dev/null 2>&1"
                                                             : "/sbin/ip address show 2>/dev/null | grep 'inet6' >/dev/null 2>&1"));
    }
    return ok;
  }();
  return supported;
}

// The order sets precedence: the capabilities, then the appliance's pppMode, then the pppSync
// preference. With both modes supported and pppMode 0, pppSync 1 gives true.
bool isPppSyncEnabled() {
  if (gClientCapabilities.syncSupported == 0) return false;
  if (gClientCapabilities.asyncSupported == 0) return true;
  if (gSettings.pppMode == 1) return true;
  if (gSettings.pppMode == 2) return false;
  return gSettings.pppSync != 0;
}

// Matching ignores case, so "ONLYLOCAL" gives 2. A null or unknown name gives 0.
int cvDnsModeFromString(const char* name) {
  if (!name) return 0;
  for (int i = 0; i < 3; ++i)
    if (strcasecmp(name, CV_DNS_MODE_STR[i]) == 0) return i;
  return 0;
}

// Because mode is unsigned, a negative int passed in becomes large and falls back to
// "preferRemote".
const char* cvDnsModeToString(unsigned mode) { return mode < 3 ? CV_DNS_MODE_STR[mode] : CV_DNS_MODE_STR[0]; }
