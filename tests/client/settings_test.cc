/*
 * Table-driven tests of the client settings layer: DNS mode names to numbers and back, the state
 * setter's rule for a reconnect in progress, the order in which PPP sync mode is decided, the
 * defaults left by initGlobalSettings, and detection of the compatibility mode from a directory
 * tree. The tests write the process-wide gSettings, gClientCapabilities and client state directly,
 * and those that depend on them reset them before their cases. The last test changes /etc, so it
 * runs only inside an isolated mount namespace, marked by CV_ISOLATED, and skips otherwise.
 */
#include "core/client/settings.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

TEST(DnsMode, Names) {
  struct Case {
    const char* name;
    int want;
  };
  // Matching ignores case but not extra characters: "ONLYLOCAL" gives 2, while "onlyLocal " with
  // its trailing space gives 0, as do an unknown word, the empty string and null.
  const Case kCases[] = {
      {"preferRemote", 0}, {"onlyRemote", 1}, {"onlyLocal", 2}, {"ONLYLOCAL", 2}, {"onlyremote", 1},
      {"local", 0},        {"", 0},           {"onlyLocal ", 0}, {nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name ? c.name : "<null>");
    EXPECT_EQ(cvDnsModeFromString(c.name), c.want);
  }
  // Only 0 to 2 have names of their own; 3, 7 and the wrapped -1 all print as the default name.
  EXPECT_STREQ(cvDnsModeToString(0), "preferRemote");
  EXPECT_STREQ(cvDnsModeToString(1), "onlyRemote");
  EXPECT_STREQ(cvDnsModeToString(2), "onlyLocal");
  EXPECT_STREQ(cvDnsModeToString(3), "preferRemote");
  EXPECT_STREQ(cvDnsModeToString(7), "preferRemote");
  EXPECT_STREQ(cvDnsModeToString(static_cast<unsigned>(-1)), "preferRemote");
}

// A request to start connecting while a reconnect is under way leaves the state at reconnecting;
// every other pair listed, including reconnecting to connected or to disconnected, takes the
// requested state.
TEST(ClientState, ReconnectingSurvivesTheNextAttemptStart) {
  struct Case {
    int current;
    int requested;
    int want;
  };
  const Case kCases[] = {
      {STATE_RECONNECTING, STATE_CONNECTING, STATE_RECONNECTING},
      {STATE_DISCONNECTED, STATE_CONNECTING, STATE_CONNECTING},
      {STATE_DISCONNECTING, STATE_CONNECTING, STATE_CONNECTING},
      {STATE_RECONNECTING, STATE_CONNECTED, STATE_CONNECTED},
      {STATE_RECONNECTING, STATE_DISCONNECTED, STATE_DISCONNECTED},
      {STATE_CONNECTING, STATE_RECONNECTING, STATE_RECONNECTING},
      {STATE_CONNECTED, STATE_DISCONNECTING, STATE_DISCONNECTING},
  };
  // Expects the process-wide state to begin at disconnected; the loop then resets to it before
  // each case so no case depends on the one before.
  EXPECT_EQ(getCorvantisState(), STATE_DISCONNECTED);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.current) + " -> " + std::to_string(c.requested));
    setCorvantisState(STATE_DISCONNECTED);
    // The setter returns the state it actually stored, so this confirms each starting state is
    // reachable from disconnected.
    ASSERT_EQ(setCorvantisState(c.current), c.current);
    EXPECT_EQ(setCorvantisState(c.requested), c.want);
    EXPECT_EQ(getCorvantisState(), c.want);
  }
}

// Checks the precedence: no sync support forces async, then no async support forces sync, then the
// appliance's pppMode decides (1 sync, 2 async), and any other pppMode, 0 or the unknown 3, leaves
// it to the pppSync preference.
TEST(PppMode, DecisionOrder) {
  struct Case {
    const char* name;
    int syncSupported;
    int asyncSupported;
    int pppMode;
    int pppSync;
    bool want;
  };
  const Case kCases[] = {
      {"no sync beats everything", 0, 1, 1, 1, false},
      {"no sync beats no async", 0, 0, 1, 1, false},
      {"no async beats the appliance asking async", 1, 0, 2, 0, true},
      {"appliance asks sync", 1, 1, 1, 0, true},
      {"appliance asks async", 1, 1, 2, 1, false},
      {"preference sync", 1, 1, 0, 1, true},
      {"preference async", 1, 1, 0, 0, false},
      {"unknown appliance mode falls to the preference", 1, 1, 3, 1, true},
  };
  // Reset once so every field other than pppMode and pppSync keeps its default across cases.
  initGlobalSettings();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The braces set syncSupported first, then asyncSupported.
    gClientCapabilities = {c.syncSupported, c.asyncSupported};
    gSettings.pppMode = c.pppMode;
    gSettings.pppSync = static_cast<uint8_t>(c.pppSync);
    EXPECT_EQ(isPppSyncEnabled(), c.want);
  }
}

TEST(InitGlobalSettings, ClearsEverythingButTheDefaults) {
  // Filling with a non-zero byte pattern first makes any byte the init leaves unwritten show up in
  // the comparison below.
  memset(&gSettings, 0xa5, sizeof gSettings);
  initGlobalSettings();
  EXPECT_EQ(gSettings.autoReconnect, 1);
  EXPECT_EQ(gSettings.mtu, 1280);
  EXPECT_EQ(gSettings.pppMode, 0);
  EXPECT_EQ(gSettings.dnsMode, 0);

  // Zeroed with memset rather than value-initialized so padding is zero too and memcmp can compare
  // the whole object: every byte but autoReconnect and mtu must be zero.
  GlobalSettings want;
  memset(&want, 0, sizeof want);
  want.autoReconnect = 1;
  want.mtu = 1280;
  EXPECT_EQ(memcmp(&gSettings, &want, sizeof want), 0);

  gClientCapabilities = {0, 0};
  // Expected to report both sync and async as supported, overwriting the zeros set just above.
  initClientCapabilities();
  EXPECT_EQ(gClientCapabilities.syncSupported, 1);
  EXPECT_EQ(gClientCapabilities.asyncSupported, 1);
}

// Mode 2 follows from etc/arch-release alone, whatever else exists; mode 1 needs both hook paths
// under etc/ppp to be directories, so a plain file or one missing path gives 0.
TEST(CompatibilityMode, DetectedFromTheTree) {
  struct Case {
    const char* name;
    bool archRelease;
    const char* upD;    // "dir", "file" or nullptr
    const char* downD;
    int want;
  };
  const Case kCases[] = {
      {"nothing", false, nullptr, nullptr, 0},
      {"both hook directories", false, "dir", "dir", 1},
      {"only ip-up.d", false, "dir", nullptr, 0},
      {"only ip-down.d", false, nullptr, "dir", 0},
      {"ip-up.d a plain file", false, "file", "dir", 0},
      {"ip-down.d a plain file", false, "dir", "file", 0},
      {"arch-release alone", true, nullptr, nullptr, 2},
      {"arch-release and ip-up.d", true, "dir", nullptr, 2},
      {"arch-release and both directories", true, "dir", "dir", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh temporary root per case keeps paths from leaking between cases, and etc/ppp always
    // exists so only the hook entries vary.
    TempDir root;
    std::filesystem::create_directories(root.file("etc/ppp"));
    // "dir" makes a directory, "file" an empty file, and null makes nothing.
    auto make = [&root](const char* name, const char* kind) {
      if (kind && strcmp(kind, "dir") == 0) std::filesystem::create_directory(root.file(name));
      if (kind && strcmp(kind, "file") == 0) root.write(name, "");
    };
    make("etc/arch-release", c.archRelease ? "file" : nullptr);
    make("etc/ppp/ip-up.d", c.upD);
    make("etc/ppp/ip-down.d", c.downD);
    EXPECT_EQ(settings_internal::detectCompatibilityMode(root.path().c_str()), c.want);
  }
}

// Makes /etc/ppp writable for this test process only. The test runs in its own mount namespace;
// when /etc/ppp is not already a private mount there, /etc is overlaid with a tmpfs upper layer so
// nothing reaches the machine's real /etc.
bool privateEtcPpp() {
  // Without CV_ISOLATED there is no separate namespace, so mounting over /etc would reach the
  // host; report false and let the caller skip.
  if (!getenv("CV_ISOLATED")) return false;
  struct stat etc, ppp;
  if (stat("/etc", &etc) != 0) return false;
  // A /etc/ppp on another device than /etc is already its own mount and can be written as it is.
  if (stat("/etc/ppp", &ppp) == 0 && ppp.st_dev != etc.st_dev) return true;
  std::filesystem::create_directories("/tmp/etc-overlay/upper");
  std::filesystem::create_directories("/tmp/etc-overlay/work");
  // The real /etc is the read-only lower layer; every write lands in the upper directory under
  // /tmp.
  if (mount("overlay", "/etc", "overlay", 0,
            "lowerdir=/etc,upperdir=/tmp/etc-overlay/upper,workdir=/tmp/etc-overlay/work") != 0)
    return false;
  // Made in the upper layer, so it exists even when the host has no /etc/ppp.
  std::filesystem::create_directories("/etc/ppp");
  return true;
}

// The compatibility mode and script paths are fixed on first use: after the tree is changed to
// look like mode 1, the getters return the first values and the same pointers.
TEST(CompatibilityMode, ScriptPathsFixedForTheProcessLife) {
  const int mode = getLinuxCompatibilityMode();
  ASSERT_GE(mode, 0);
  ASSERT_LE(mode, 2);
  const std::string modeName = getLinuxCompatibilityModeString();
  const char* up = getPppScriptIPv4Up();
  const char* down = getPppScriptIPv4Down();
  const char* down6 = getPppScriptIPv6Down();
  // Copies keep the first texts so a buffer rewritten in place would still be caught below, which
  // pointer equality alone would miss.
  const std::string upText = up, downText = down, down6Text = down6;
  // Indexed by mode, which is why the range asserts come first.
  const char* const kUp[] = {"/etc/ppp/sslvpnroute", "/etc/ppp/ip-up.d/sslvpnroute", "/etc/ppp/ip-up.d/sslvpnroute.sh"};
  EXPECT_EQ(upText, kUp[mode]);

  if (!privateEtcPpp()) GTEST_SKIP() << "no private /etc/ppp to change";
  // Only a host starting in mode 0 can show the new directories being ignored.
  if (mode != 0) GTEST_SKIP() << "host already in compatibility mode " << mode;
  std::filesystem::create_directories("/etc/ppp/ip-up.d");
  std::filesystem::create_directories("/etc/ppp/ip-down.d");
  // With an empty root, detection reads the live tree and now finds mode 1, so the change is
  // visible to a fresh detection but not to the getters.
  ASSERT_EQ(settings_internal::detectCompatibilityMode(""), 1);

  EXPECT_EQ(getLinuxCompatibilityMode(), mode);
  EXPECT_EQ(getLinuxCompatibilityModeString(), modeName);
  EXPECT_EQ(getPppScriptIPv4Up(), up);
  EXPECT_EQ(getPppScriptIPv4Down(), down);
  EXPECT_EQ(getPppScriptIPv6Down(), down6);
  EXPECT_EQ(upText, getPppScriptIPv4Up());
  EXPECT_EQ(downText, getPppScriptIPv4Down());
  EXPECT_EQ(down6Text, getPppScriptIPv6Down());
}

}  // namespace
