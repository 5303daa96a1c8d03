// The process-wide settings record, the client state and the shared flags and counters, grouped by
// who writes them. Values that the signal handler sets or that another thread reads while a
// connection runs (the GUI's threads in libCorvantis) are lock-free atomics or behind accessors.
// Other shared state lives with its owner: the pending signals in signals.h, the login's account
// facts in session/login.h, the accepted certificate in session/cert_validation.h, the route
// tables in netconf/routes.h, the host's own addresses in log/local_addresses.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

inline constexpr int kMaxDnsSuffixes = 32;
inline constexpr int kMaxScripts = 4;

struct ScriptEntry {
  char scriptPath[256];
  char scriptArgs[256];
  char scriptDir[256];
};

// A downloaded script: its name in the first 256 bytes, the rest as the session parameters fill it.
struct RemoteScriptEntry {
  char name[256];
  char rest[512];
};
static_assert(sizeof(RemoteScriptEntry) == 768);

// The settings record. Its fields fall into four groups by who writes them; everyone else only reads.
// The record is written by the thread that runs the connection (or, before any connection, by the
// front end's start-up); in libCorvantis the GUI's threads read it and set preferences only while
// they hold the core's turn (core/base/core_turn.h), which the connection's thread passes on only
// while it waits.
struct GlobalSettings {
  // Link addresses. sslvpnIp/sslvpnIp6: resolveSslvpn (the driver) and, in the hook run, the
  // hand-off reader and the route set-up; cleared with the others by forgetLinkAddresses when pppd
  // has ended.
  char sslvpnIp[16];
  char sslvpnIp6[64];
  // Session fields, from here to pppFrameEncoded and pppMode: written by the session parameters
  // (session_params, which also resets them for each attempt) and, in the hook run, the hand-off
  // reader and the DNS helper; exitAfterDisconnect is also set by the SIGTERM handling.
  char dnsSuffixes[kMaxDnsSuffixes][128];
  int32_t dnsSuffixCount;
  uint8_t tunnelAllMode;
  uint8_t uninstallAfterExit;
  uint8_t exitAfterDisconnect;
  uint8_t noProfileCreate;
  uint8_t allowSavePassword;
  uint8_t allowSaveUser;
  uint8_t ipv6Support;
  // Link address: the tunnel's IPv4 address, read at link-up (readClientIpFromFile).
  char clientIp[16];
  char clientIpv6Addr[40];  // session field
  // Link address: the server as the user typed it; set by the driver, its first byte cleared by
  // forgetLinkAddresses and by disconnect and initiateReconnect.
  char serverAddress[128];
  char dns1[40];
  char dns2[40];
  uint8_t pppFrameEncoded;
  int32_t pppMode;  // 0 none, 1 sync, 2 async (decided by the appliance)
  // Preferences, from here to dnsResolvConf: written by the front end (defaults, the profile store's
  // preferences, options or the GUI's setters) before an attempt starts; pppSync is also set by
  // preferSyncPpp when pppd failed before its link came up.
  uint8_t uninstallAfterExitPref;
  int32_t autoReconnect;
  uint8_t uninstallEpcOnUninstall;
  int32_t mtu;
  uint8_t pppSync;
  int32_t dnsMode;  // 0 preferRemote, 1 onlyRemote, 2 onlyLocal
  int32_t dnsResolvConf;  // 1: the link-up rewrites /etc/resolv.conf even where systemd-resolved runs
  // Session fields: the scripts the appliance names (session_params).
  ScriptEntry scripts[kMaxScripts];
  RemoteScriptEntry remoteScripts[kMaxScripts];
};

struct ClientCapabilities {
  int32_t syncSupported;
  int32_t asyncSupported;
};

enum CorvantisState : int {
  STATE_DISCONNECTED = 0,
  STATE_CONNECTED = 1,
  STATE_CONNECTING = 2,
  STATE_DISCONNECTING = 3,
  STATE_RECONNECTING = 4,
};

// --- Configuration: written by the front end's start-up (defaults, preferences, options, the GUI's
// setters) before a connection attempt; the core only reads it.
extern GlobalSettings gSettings;  // the groups above say who writes which fields
extern ClientCapabilities gClientCapabilities;
extern int gTimeout;               // seconds; the password change's answer
extern int gSessionTimeout;        // seconds; connecting, the handshake and each answer of the others
extern const char* gCipher;        // the cipher list for the TLS context; null for the default
extern int gAlwaysTrust;           // accept every server certificate unchecked
extern bool gDaemonMode;
extern int gNoRoutes;
// The library's authentication-failure flag: set by the GUI bridge's notice, read by the GUI.
extern std::atomic<bool> gAuthFailureFlag;

// --- Link state: written by the connection driver, the relay loop and the signal work it runs
// (signals.h), and by disconnect/initiateReconnect from the GUI's threads; read by the front ends,
// which poll it from other threads while a connection runs.
extern std::atomic<bool> gShouldDisconnect;  // the connection must end and must not be retried
extern std::atomic<int> gPppdExitStatus;     // -1 while pppd runs; set by the SIGCHLD work
extern std::atomic<int> g_pppd_pid;          // the driver's pppd child, -1 when none
extern std::atomic<int> g_main_pid;          // the client process; cvInit and the daemon detach
extern std::atomic<int64_t> gTxBytes;        // counted by the relay loop; reset when pppd ends
extern std::atomic<int64_t> gRxBytes;
extern std::atomic<time_t> gConnectionStartTime;  // the SIGUSR1 work at link-up
extern std::atomic<int> gEpcCheckPid;             // the recurring check child (SIGALRM work), -1 when none
extern std::atomic<int> gEpcExitStatus;           // its last exit status (SIGCHLD work); never reset

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<int64_t>::is_always_lock_free && std::atomic<time_t>::is_always_lock_free);

extern const char* const CV_DNS_MODE_STR[3];

void initGlobalSettings();
void initClientCapabilities();

// The link has ended (pppd is gone): clears the link addresses (sslvpnIp, sslvpnIp6, clientIp,
// clientIpv6Addr and the first byte of serverAddress).
void forgetLinkAddresses();
// pppd failed before its link came up, on a host that may use either mode: sync PPP is preferred
// from now on (and saved with the preferences by the caller).
void preferSyncPpp();

// The client state and the connection-up flag: atomics behind these accessors. Written by the
// driver, the signal work and disconnect; polled by the GUI.
int setCorvantisState(int state);
int getCorvantisState();
bool isConnectionUp();
void setConnectionUpFlag(bool up);

int getLinuxCompatibilityMode();
const char* getLinuxCompatibilityModeString();
const char* getPppScriptIPv4Up();
const char* getPppScriptIPv4Down();
const char* getPppScriptIPv6Down();
bool clientSystemSupportsIpv6();
bool isPppSyncEnabled();

int cvDnsModeFromString(const char* name);
const char* cvDnsModeToString(unsigned mode);

namespace settings_internal {
// The compatibility-mode rule applied below `root` ("" is the real file system).
int detectCompatibilityMode(const char* root);
}  // namespace settings_internal
