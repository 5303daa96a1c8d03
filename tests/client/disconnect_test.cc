/*
 * Tests the client's disconnect, reconnect and exit paths by calling them directly and checking
 * what they print and return and what they leave behind: the connection state, the
 * should-disconnect flag, the server address, the monitor control file and any pppd child. A
 * fixture resets this shared global state before each test and kills a leftover pppd child
 * afterwards. It skips every test when /run cannot get its private tmpfs. The exit tests put a
 * shell script in place of the uninstaller through a shadowed /usr/sbin, then check the script's
 * exit status and which agent directories were removed.
 */
#include "core/client/disconnect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/cancel.h"
#include "core/client/ppp_backend.h"
#include "core/client/settings.h"
#include "tests/client/child_helpers.h"
#include "tests/client/private_mounts.h"
#include "tests/support/local_users.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace {

// The monitor's control file lives under /run, which gets a private tmpfs for each test.
class DisconnectTest : public ::testing::Test {
 protected:
  // Skips before touching any global state when the private /run is missing; otherwise it resets
  // to a connected link with a server address and no pppd pid, so each test changes only what it
  // checks.
  void SetUp() override {
    if (!run_.ok()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
    initGlobalSettings();
    gShouldDisconnect.store(false);
    g_pppd_pid.store(-1);
    setConnectionUpFlag(true);
    setCorvantisState(STATE_CONNECTED);
    strcpy(gSettings.serverAddress, "vpn.example");
  }
  // A pppd child still recorded here is killed with SIGKILL and reaped, so no sleeping process
  // outlives the test.
  void TearDown() override {
    if (pppd_ > 0) {
      kill(pppd_, SIGKILL);
      waitpid(pppd_, nullptr, 0);
    }
  }
  // Runs fn with stdout captured, stores its return value through result and returns what fn
  // printed.
  template <class Fn>
  std::string captured(Fn fn, int* result) {
    testing::internal::CaptureStdout();
    *result = fn();
    return testing::internal::GetCapturedStdout();
  }

  // This member is constructed before SetUp runs, so ok() already tells whether /run got its
  // private tmpfs, where the monitor's control file is written.
  TestMount run_ = TestMount::tmpfs("/run");
  pid_t pppd_ = -1;
};

// With pppd pid -1 the SIGTERM fails with "No such process". The test expects disconnect to report
// that and return -1. It must still end as disconnected, set the should-disconnect flag and write
// "0" to the monitor control file, while the server address is kept.
TEST_F(DisconnectTest, WithoutPppdReportsAndEndsDisconnected) {
  int result = 0;
  std::string out = captured(disconnect, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, "ERROR: Could not sent SIGTERM to pppd: No such process (3)\n");
  EXPECT_EQ(getCorvantisState(), STATE_DISCONNECTED);
  EXPECT_TRUE(gShouldDisconnect.load());
  EXPECT_STREQ(gSettings.serverAddress, "vpn.example");
  EXPECT_EQ(readFile(kCvMonitorControlFile), "0");
}

// Both entry points end pppd with SIGTERM, mark the state disconnecting, drop the connection-up
// flag and clear the server address. They differ only in the should-disconnect flag, which
// disconnect sets from false and initiateReconnect clears from true.
TEST_F(DisconnectTest, DisconnectAndReconnectBothEndPppdButOnlyOneStopsReconnecting) {
  struct Case {
    const char* name;
    int (*fn)();
    bool shouldDisconnectBefore;
    bool wantShouldDisconnect;
  };
  const Case kCases[] = {{"disconnect", disconnect, false, true}, {"initiateReconnect", initiateReconnect, true, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gShouldDisconnect.store(c.shouldDisconnectBefore);
    setConnectionUpFlag(true);
    strcpy(gSettings.serverAddress, "vpn.example");
    // The child is recorded in the fixture before the call, so TearDown can still kill it if the
    // case stops early.
    pppd_ = sleepingChild();
    g_pppd_pid.store(pppd_);
    int result = -1;
    EXPECT_EQ(captured(c.fn, &result), "Disconnecting Corvantis...\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gShouldDisconnect.load(), c.wantShouldDisconnect);
    EXPECT_EQ(getCorvantisState(), STATE_DISCONNECTING);
    EXPECT_FALSE(isConnectionUp());
    EXPECT_STREQ(gSettings.serverAddress, "");
    // The child must have died of SIGTERM in particular; pppd_ is reset before the assertion, so
    // TearDown never signals a pid that was already reaped.
    auto status = waitWithDeadline(pppd_);
    pppd_ = -1;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  }
}

// The built-in engine's link has no pppd: the cancel request alone ends it, which is no error.
TEST_F(DisconnectTest, BuiltinEngineLinkEndsWithoutPppd) {
  // With the built-in link running and a fresh cancel token, each entry point is expected to
  // request cancellation and return 0 without any pppd pid. The running flag is cleared right
  // after the call, so the next iteration and later tests start without it.
  for (auto fn : {disconnect, initiateReconnect}) {
    setConnectionUpFlag(true);
    setBuiltinLinkRunning(true);
    connectionCancel().reset();
    int result = -1;
    EXPECT_EQ(captured(fn, &result), "Disconnecting Corvantis...\n");
    setBuiltinLinkRunning(false);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(getCorvantisState(), STATE_DISCONNECTING);
    EXPECT_FALSE(isConnectionUp());
    EXPECT_TRUE(connectionCancel().requested());
  }
  // Leaves the shared cancel token unrequested for whatever test runs next.
  connectionCancel().reset();
}

// Stopping the monitor replaces whatever the control file held with exactly "0"; it does not
// append to it.
TEST_F(DisconnectTest, MonitorStopRequestReplacesTheFile) {
  ASSERT_TRUE(std::ofstream(kCvMonitorControlFile) << "1234567");
  killCvMonitor();
  EXPECT_EQ(readFile(kCvMonitorControlFile), "0");
}

// With neither uninstall setting, exit returns 0 and only writes "0" to the monitor control file.
TEST_F(DisconnectTest, ExitWithoutUninstallOnlyStopsTheMonitor) {
  EXPECT_EQ(onCvExit(), 0);
  EXPECT_EQ(readFile(kCvMonitorControlFile), "0");
}

// Either uninstall setting, the appliance's or the user's, makes exit print both messages, remove
// $HOME/.quenzor/EPC and run the uninstaller. The uninstaller's exit status 7 comes back from
// onCvExit as a wait status.
TEST_F(DisconnectTest, ExitWithUninstallRemovesTheAgentAndRunsTheUninstaller) {
  TempDir tmp;
  ShadowDir sbin("/usr/sbin", {"uninstallCorvantis"});
  ASSERT_TRUE(sbin.ok());
  const std::string marker = tmp.file("uninstaller-ran");
  ASSERT_TRUE(sbin.addExecutable("uninstallCorvantis", "#!/bin/sh\ntouch '" + marker + "'\nexit 7\n"));
  // A home directory with a blank in its name reaches rm as one word.
  const std::string home = tmp.file("my home");
  std::filesystem::create_directories(home + "/.quenzor/EPC");
  std::ofstream(home + "/.quenzor/EPC/agent") << "x";
  // If the home path were split at its blank, the first word would be this directory, and its EPC
  // directory would vanish along with it.
  const std::string bystander = tmp.file("my");
  std::filesystem::create_directories(bystander + "/.quenzor/EPC");
  setenv("HOME", home.c_str(), 1);

  struct Case {
    uint8_t appliance;
    uint8_t user;
  };
  for (const Case c : {Case{1, 0}, Case{0, 1}}) {
    SCOPED_TRACE(c.appliance ? "appliance" : "user");
    // The directory is recreated and the marker removed each round, so the second case proves its
    // own removal and its own uninstaller run.
    std::filesystem::create_directories(home + "/.quenzor/EPC");
    std::filesystem::remove(marker);
    gSettings.uninstallAfterExit = c.appliance;
    gSettings.uninstallAfterExitPref = c.user;
    gSettings.uninstallEpcOnUninstall = 1;
    testing::internal::CaptureStdout();
    int status = onCvExit();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Uninstalling EPC Agent\nUninstalling Corvantis\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(home + "/.quenzor/EPC"));
    EXPECT_TRUE(std::filesystem::exists(bystander + "/.quenzor/EPC"));
  }
}

// Under sudo the user's ~/.quenzor may be a link to anywhere: removing the agent must not remove
// what the user could not remove.
TEST_F(DisconnectTest, AgentRemovalUnderSudoFollowsNoLinkWithRootsRights) {
  // rootOnly stands for a place only root may change. The user's ~/.quenzor is a link to it, and
  // both the home directory and the link are given to the test user.
  TempDir home, rootOnly;
  ShadowDir sbin("/usr/sbin", {"uninstallCorvantis"});
  ASSERT_TRUE(sbin.ok());
  ASSERT_TRUE(sbin.addExecutable("uninstallCorvantis", "#!/bin/sh\nexit 0\n"));
  std::filesystem::create_directories(rootOnly.file("EPC"));
  std::ofstream(rootOnly.file("EPC/root-file")) << "x";
  ASSERT_EQ(symlink(rootOnly.path().c_str(), home.file(".quenzor").c_str()), 0);
  ASSERT_TRUE(cvtest::giveTo(home.path(), cvtest::kUserUid, cvtest::kUserGid));
  ASSERT_TRUE(cvtest::giveTo(home.file(".quenzor"), cvtest::kUserUid, cvtest::kUserGid));
  setenv("HOME", home.path().c_str(), 1);
  // The sudo variables make the code see a user behind root. They are unset again afterwards, so
  // later tests do not run as if under sudo.
  for (auto& [name, value] : cvtest::sudoEnvironment()) setenv(name.c_str(), value.c_str(), 1);
  gSettings.uninstallAfterExitPref = 1;
  gSettings.uninstallEpcOnUninstall = 1;
  // Output is captured only to keep it out of the test log; the exit result does not matter here.
  testing::internal::CaptureStdout();
  (void)onCvExit();
  testing::internal::GetCapturedStdout();
  for (auto& [name, value] : cvtest::sudoEnvironment()) unsetenv(name.c_str());
  // The file reached through the link must still exist.
  EXPECT_TRUE(std::filesystem::exists(rootOnly.file("EPC/root-file")));
}

}  // namespace
