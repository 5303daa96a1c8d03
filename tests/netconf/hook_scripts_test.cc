// Hook lines in pppd's scripts, on real files in the test's private /etc/ppp.
#include "core/netconf/hook_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/cvlog.h"
#include "tests/support/netns.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kScript = "/etc/ppp/ip-up";
// The hook runs the route script only when pppd's sixth argument, the ipparam, equals the quoted
// word and the script exists and is executable, and it passes on every argument unchanged through
// "$@".
constexpr const char* kHookLine =
    "[ \"$6\" = \"corvantis\" ] && [ -x /etc/ppp/sslvpnroute ] && /etc/ppp/sslvpnroute \"$@\"";
// A fresh insertion adds a blank line, the marker comment, the hook line and an empty line; the
// expected texts below are built from this block, so they differ only in where it lands.
const std::string kBlock = std::string("\n#Quenzor SSLVPN#\n") + kHookLine + "\n\n";

// Keeps the setuid, setgid and sticky bits (07777) as well as the permissions, and returns 0 when
// stat fails, so a missing script never passes the 0755 check.
mode_t modeOf(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

class HookScriptTest : public ::testing::Test {
 protected:
  // Deletes real files under /etc/ppp, so it refuses to run outside the isolated namespace;
  // removing the script, both backups and the route script makes each case start with no script at
  // all.
  void SetUp() override {
    ASSERT_TRUE(isolated()) << "these tests write /etc/ppp; run them through tests/isolate.sh";
    for (const char* name : {"ip-up", "ip-up.pre-sslvpn", "ip-up.cvbak", "sslvpnroute"})
      std::filesystem::remove(std::string("/etc/ppp/") + name);
  }
  // The temporary ofstream is destroyed at the end of the statement, which flushes the text before
  // chmod; the default 0644 lets the tests see setupIpScript raise the mode to 0755.
  static void writeScript(const std::string& text, mode_t mode = 0644) {
    std::ofstream(kScript) << text;
    chmod(kScript, mode);
  }
};

// The sed form escapes every & and /, because in a sed replacement & stands for the matched text
// and / ends the expression.
TEST(HookLine, TextsForTheScriptAndForSed) {
  EXPECT_EQ(makeHookLine("sslvpnroute"), kHookLine);
  EXPECT_EQ(makeSedHookLine("sslvpnroute6cleanup"),
            "[ \"$6\" = \"corvantis\" ] \\&\\& [ -x \\/etc\\/ppp\\/sslvpnroute6cleanup ] \\&\\& "
            "\\/etc\\/ppp\\/sslvpnroute6cleanup \"$@\"");
}

// One run of setupIpScript: the script's text before and after, and which backup suffix must then
// hold the old text.
struct SetupCase {
  const char* name;
  const char* before;  // null: no script yet
  std::string after;
  const char* backupSuffix;  // the copy of `before` that must exist, or null
};

TEST_F(HookScriptTest, SetupForEachKindOfScript) {
  const SetupCase kCases[] = {
      {"no script: a new one", nullptr, "#!/bin/bash -\n" + kBlock, nullptr},
      {"last line exit 0: the block goes above it", "#!/bin/sh\nrun-parts /etc/ppp/ip-up.d\nexit 0\n",
       "#!/bin/sh\nrun-parts /etc/ppp/ip-up.d\n" + kBlock + "exit 0\n", ".pre-sslvpn"},
      {"only exit on the first line: above the first line", "exit 0\necho after\n", kBlock + "exit 0\necho after\n",
       ".pre-sslvpn"},
      {"the last of several exit lines", "#!/bin/sh\n[ -n \"$1\" ] || exit 1\necho up\nexit 0\n",
       "#!/bin/sh\n[ -n \"$1\" ] || exit 1\necho up\n" + kBlock + "exit 0\n", ".pre-sslvpn"},
      {"no exit line: appended", "#!/bin/sh\necho up\n", "#!/bin/sh\necho up\n" + kBlock, ".pre-sslvpn"},
      {"no line end at the end", "#!/bin/sh\necho up", "#!/bin/sh\necho up" + kBlock, ".pre-sslvpn"},
      {"the hook is there: nothing changes", "#!/bin/sh\n" "#Quenzor SSLVPN#\n" "[ \"$6\" = \"corvantis\" ] && [ -x "
       "/etc/ppp/sslvpnroute ] && /etc/ppp/sslvpnroute \"$@\"\nexit 0\n",
       "#!/bin/sh\n#Quenzor SSLVPN#\n" + std::string(kHookLine) + "\nexit 0\n", nullptr},
      {"an older hook line is replaced", "#!/bin/sh\n/etc/ppp/sslvpnroute\nexit 0\n",
       "#!/bin/sh\n" + std::string(kHookLine) + "\nexit 0\n", ".cvbak"},
      {"so is the older naming", "#!/bin/sh\n/etc/ppp/sslvpn.route $1 $2\n",
       "#!/bin/sh\n" + std::string(kHookLine) + "\n", ".cvbak"},
      // A hook written with "==", which a POSIX sh rejects, so that it never ran.
      {"a hook line with == is replaced",
       "#!/bin/sh\n#Quenzor SSLVPN#\n[ \"$6\" == \"corvantis\" ] && [ -x /etc/ppp/sslvpnroute ] && "
       "/etc/ppp/sslvpnroute \"$@\"\n",
       "#!/bin/sh\n#Quenzor SSLVPN#\n" + std::string(kHookLine) + "\n", ".cvbak"},
      {"old link-down calls go", "#!/bin/sh\n/usr/sbin/corvantis -c\n/etc/ppp/sslvpnroute\n",
       "#!/bin/sh\n" + std::string(kHookLine) + "\n", ".cvbak"},
  };
  // The fixture calls SetUp once per test, so the loop calls it again for each case to clear the
  // files the previous case left.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A null `before` leaves no script, which tests creating one with a bash shebang.
    if (c.before) writeScript(c.before);
    EXPECT_TRUE(setupIpScript(kScript, "sslvpnroute"));
    EXPECT_EQ(readFile(kScript), c.after);
    EXPECT_EQ(modeOf(kScript), 0755u);
    // Inserting a new block leaves a .pre-sslvpn copy, replacing an older hook leaves the .cvbak
    // copy made by sed -i.cvbak, and an unchanged script leaves neither; any other backup file
    // must not exist.
    for (const char* suffix : {".pre-sslvpn", ".cvbak"}) {
      const std::string backup = std::string(kScript) + suffix;
      if (c.backupSuffix && std::string(suffix) == c.backupSuffix)
        EXPECT_EQ(readFile(backup), c.before) << suffix;
      else
        EXPECT_FALSE(std::filesystem::exists(backup)) << suffix;
    }
    // A second run finds its own hook and changes nothing.
    EXPECT_TRUE(setupIpScript(kScript, "sslvpnroute"));
    // The hook line and the marker must both be recognised, or each run would add another block.
    EXPECT_EQ(readFile(kScript), c.after);
  }
}

// setupIpScript reports this failure on stdout, with the script's path, before it returns false.
TEST_F(HookScriptTest, UnwritableDirectoryFails) {
  ReadOnlyDir readOnly("/etc/ppp");
  ASSERT_TRUE(readOnly.ok());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(setupIpScript(kScript, "sslvpnroute"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "can't write to script file: /etc/ppp/ip-up\n");
}

// The hook line as pppd's scripts run it: by dash (Debian's /bin/sh) and by bash, for this client's
// links only.
TEST_F(HookScriptTest, HookRunsTheRouteScriptForOurLinksOnly) {
  // Each call appends one line of its arguments, so the file shows exactly how many times the hook
  // ran the script and with what.
  std::ofstream("/etc/ppp/sslvpnroute") << "#!/bin/sh\necho \"$@\" >> /tmp/route.calls\n";
  chmod("/etc/ppp/sslvpnroute", 0744);
  for (const char* shell : {"/bin/sh", "/bin/dash", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    // Shells that are not installed are skipped rather than failed.
    if (access(shell, X_OK) != 0) continue;
    std::filesystem::remove(kScript);
    std::filesystem::remove("/tmp/route.calls");
    // The shebang decides which shell runs the hook; the trailing exit 0 makes the block go above
    // it.
    writeScript(std::string("#!") + shell + "\nexit 0\n");
    ASSERT_TRUE(setupIpScript(kScript, "sslvpnroute"));
    // With another ipparam the hook's test fails, the script still ends with exit 0, and nothing
    // is appended, which the one-line check below relies on.
    EXPECT_EQ(runBinary(kScript, {"ppp0", "/dev/pts/3", "38400", "10.9.0.2", "10.9.0.1", "otherparam"}).exitCode, 0);
    const RunResult r = runBinary(kScript, {"ppp0", "/dev/pts/3", "38400", "10.9.0.2", "10.9.0.1", "corvantis"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Empty stderr shows the shell parsed the hook; a form using == would fail here under dash.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile("/tmp/route.calls"), "ppp0 /dev/pts/3 38400 10.9.0.2 10.9.0.1 corvantis\n");
  }
}

// The exact sed command that updates an older hook, as the debug log records it.
TEST_F(HookScriptTest, LegacyUpdateCommand) {
  TempDir home;
  // The debug log is written under HOME, so a temporary home keeps it apart from the host's files.
  setenv("HOME", home.path().c_str(), 1);
  unlink("/tmp/corvantis.log");
  cvlogInit();
  // The sed command is logged only at debug priority for the config category.
  cvlogSetPriority(CVLOG_CONFIG, CVLOG_DEBUG);
  writeScript("/etc/ppp/sslvpnroute\n");
  // A bare line that calls the route script counts as an older hook.
  EXPECT_TRUE(ipScriptContainsLegacyRouteHook(kScript));
  EXPECT_TRUE(updateLegacyIpScript(kScript, kHookLine, makeSedHookLine("sslvpnroute").c_str()));
  // The first -e replaces any whole line mentioning the route script, with or without the dot
  // (\{0,1\}), by the escaped hook line; the second deletes the old link-down call lines; both
  // expressions sit inside single quotes.
  EXPECT_NE(readFile(home.file(".corvantis.log"))
                .find("updateLegacyIpScript:cmd = sed -i.cvbak -e 's/^.*sslvpn\\.\\{0,1\\}route.*$/[ \"$6\" = "
                      "\"corvantis\" ] \\&\\& [ -x \\/etc\\/ppp\\/sslvpnroute ] \\&\\& \\/etc\\/ppp\\/sslvpnroute "
                      "\"$@\"/' -e '/corvantis -c/d' /etc/ppp/ip-up\n"),
            std::string::npos);
  cvlogCleanup();
  // A single quote would end the quoted sed expression in the shell command, so the update is
  // refused and returns false.
  EXPECT_FALSE(updateLegacyIpScript(kScript, kHookLine, "it's")) << "a quote cannot go into the sed expression";
}

TEST_F(HookScriptTest, RemovingRouteScriptsOfEveryLayout) {
  // Route and cleanup script names, with and without the dot and the .sh suffix, both in /etc/ppp
  // and in each .d directory; all must go.
  const std::vector<std::string> ours = {
      "sslvpnroute", "sslvpnroutecleanup", "sslvpnroute6cleanup", "sslvpn.route", "ip-up.d/sslvpnroute",
      "ip-up.d/sslvpnroute.sh", "ip-down.d/sslvpnroutecleanup", "ipv6-down.d/sslvpnroute6cleanup.sh",
      "ipv6-up.d/sslvpn.route", "ip-down.d/sslvpn.route.sh"};
  // Neighbours with similar names, such as sslvpn.clientip with the same prefix, must survive.
  const std::vector<std::string> others = {"ip-up", "ip-up.d/0000usepeerdns", "sslvpn.clientip", "peers/sslvpn"};
  for (const char* dir : {"ip-up.d", "ip-down.d", "ipv6-up.d", "ipv6-down.d"})
    std::filesystem::create_directories(std::string("/etc/ppp/") + dir);
  for (const auto& name : ours) std::ofstream("/etc/ppp/" + name) << "x\n";
  for (const auto& name : others) std::ofstream("/etc/ppp/" + name) << "x\n";
  removeSslvpnRouteScripts();
  for (const auto& name : ours) EXPECT_FALSE(std::filesystem::exists("/etc/ppp/" + name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists("/etc/ppp/" + name)) << name;
  // The ".d" directories would put later runs of the program into another layout.
  for (const char* dir : {"ip-up.d", "ip-down.d", "ipv6-up.d", "ipv6-down.d"})
    std::filesystem::remove_all(std::string("/etc/ppp/") + dir);
}

}  // namespace
