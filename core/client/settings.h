// The process-wide settings record, the client state and the shared flags and counters.
//
// Every subsystem reads and writes gSettings directly. Values that the signal handler sets or that
// another thread reads (the GUI's threads in libCorvantis) are lock-free atomics.
#pragma once

#include <openssl/types.h>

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

struct GlobalSettings {
  char sslvpnIp[16];
  char sslvpnIp6[64];
  char dnsSuffixes[kMaxDnsSuffixes][128];
  int32_t dnsSuffixCount;
  uint8_t tunnelAllMode;
  uint8_t uninstallAfterExit;
  uint8_t exitAfterDisconnect;
  uint8_t noProfileCreate;
  uint8_t allowSavePassword;
  uint8_t allowSaveUser;
  uint8_t ipv6Support;
  char clientIp[16];
  char clientIpv6Addr[40];
  char serverAddress[128];
  char dns1[40];
  char dns2[40];
  uint8_t pppFrameEncoded;
  int32_t pppMode;  // 0 none, 1 sync, 2 async (decided by the appliance)
  uint8_t uninstallAfterExitPref;
  int32_t autoReconnect;
  uint8_t uninstallEpcOnUninstall;
  int32_t mtu;
  uint8_t pppSync;
  int32_t dnsMode;  // 0 preferRemote, 1 onlyRemote, 2 onlyLocal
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

extern GlobalSettings gSettings;
extern ClientCapabilities gClientCapabilities;

extern std::atomic<bool> gShouldDisconnect;
extern std::atomic<int> gPppdExitStatus;
extern std::atomic<int> g_pppd_pid;
extern std::atomic<int> g_main_pid;
extern std::atomic<int64_t> gTxBytes;
extern std::atomic<int64_t> gRxBytes;
extern std::atomic<time_t> gConnectionStartTime;
extern int gTimeout;
extern const int gSessionTimeout;
extern const char* gCipher;
extern int gAlwaysTrust;
extern int gServerCertAccepted;
extern X509* gAcceptedServerCertPEM;
extern int gPwdExpDays;
extern bool gUserMayChangePassword;
extern std::atomic<bool> gAuthFailureFlag;
extern bool gPDARequired;
extern std::atomic<int> gEpcCheckPid;
extern std::atomic<int> gEpcExitStatus;
extern bool gDaemonMode;
extern int gNoRoutes;
extern char* gLocalAddresses;

// Pending-signal flags: set by the signal handler, acted on by the relay loop.
extern std::atomic<bool> gGotSigusr1;
extern std::atomic<bool> gGotSigchld;
extern std::atomic<bool> gGotSigint;
extern std::atomic<bool> gGotSigterm;
extern std::atomic<bool> gGotSigalrm;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<int64_t>::is_always_lock_free && std::atomic<time_t>::is_always_lock_free);

extern const char* const CV_DNS_MODE_STR[3];

void initGlobalSettings();
void initClientCapabilities();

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
