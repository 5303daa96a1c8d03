// The install and uninstall helper words of the corvantis program, on the test's private /etc
// (tests/isolate.sh); the uninstaller's removals below /usr land in an overlay of the test's own.
#include "install/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/client/settings.h"
#include "tests/support/netns.h"
#include "tests/support/run_as.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The route script byte for byte: what pppd's hook line runs as root at every link-up.
constexpr char kRouteScript[] =
    "#!/bin/bash -\n"
    "[ \"$6\" == \"corvantis\" ] || exit\n"
    "date                >  /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$0 = $0\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$1 = $1\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$2 = $2\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$3 = $3\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$4 = $4\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$5 = $5\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$6 = $6\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo                >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"Environment:\" >> /etc/ppp/peers/sslvpnparams.diag\n"
    "env                 >> /etc/ppp/peers/sslvpnparams.diag\n"
    "\n"
    "chmod 644 /etc/ppp/peers/sslvpnparams.diag\n"
    "\n"
    "/usr/sbin/corvantis -n $1 $2 $3 $4 $5 $6\n";
// Pins the script at 748 bytes, so any change to its text that alters the length fails the build
// before any test runs.
static_assert(sizeof kRouteScript - 1 == 748);

// The exact stdout of an install that cannot write its route script;
// UnwritableRouteScriptDirectoryFails compares it byte for byte.
constexpr const char* kFailureText =
    "Failed to edit pppd script to automatically add route to sslvpn. See README.txt for more information\n";

// The hook block the installer puts in the pppd scripts: a blank line, the marker comment, and a
// guard that runs /etc/ppp/<name> with all arguments only when the sixth argument is corvantis and
// the file is executable. For example, block("sslvpnroute") guards /etc/ppp/sslvpnroute.
std::string block(const std::string& name) {
  return "\n#Quenzor SSLVPN#\n[ \"$6\" = \"corvantis\" ] && [ -x /etc/ppp/" + name + " ] && /etc/ppp/" + name +
         " \"$@\"\n\n";
}

// Masks with 07777 so only the permission bits remain; a path that stat cannot reach reads as 0.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class InstallerTest : public ::testing::Test {
 protected:
  // Refuses to run outside the isolated namespaces. It empties /etc/ppp but keeps the directory,
  // and it drops /etc/sysconfig, so each test starts from a bare host; Ipv6Edits calls it again
  // for each case.
  void SetUp() override {
    ASSERT_TRUE(isolated()) << "these tests write /etc; run them through tests/isolate.sh";
    for (const auto& entry : fs::directory_iterator("/etc/ppp")) fs::remove_all(entry.path());
    fs::remove_all("/etc/sysconfig");
  }
  // HOME points at the test's own directory, so the binary's .corvantis.log lands in home_ where
  // tests read it.
  RunResult corvantis(const std::vector<std::string>& args) const {
    RunOptions options;
    options.env = {{"HOME", home_.path()}};
    return runBinary(CV_CLI_BINARY, args, options);
  }
  // Creates the parent directories first and overwrites any existing file.
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // Turns IPv6 off for all, default and lo, then asserts that no inet6 address remains, so the
  // installer sees a host without IPv6.
  static void disableIpv6() {
    ASSERT_EQ(shell("sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
                    "net.ipv6.conf.lo.disable_ipv6=1")
                  .exitCode,
              0);
    ASSERT_EQ(shell("/sbin/ip address show").out.find("inet6"), std::string::npos);
  }

  TempDir home_;
};

// A first install prints nothing and writes the route script with mode 0744, empty pid files with
// mode 0666, a peers file copied from packaging, and new ip-up and ip-down scripts that hold a
// shebang plus a hook block.
TEST_F(InstallerTest, FreshInstallAndARepeatedOne) {
  const RunResult r = corvantis({"-i"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");

  EXPECT_EQ(readFile("/etc/ppp/sslvpnroute"), kRouteScript);
  EXPECT_EQ(modeOf("/etc/ppp/sslvpnroute"), 0744u);
  for (const char* pidFile : {"/etc/ppp/corvantis.pid", "/etc/ppp/corvantisppp.pid"}) {
    EXPECT_EQ(readFile(pidFile), "") << pidFile;
    EXPECT_EQ(modeOf(pidFile), 0666u) << pidFile;
  }
  EXPECT_EQ(readFile(kPppPeersPath), readFile(CV_SOURCE_DIR "/packaging/ppp/peers/sslvpn"));
  // The peers file's ipparam line gives pppd the sixth argument that both the hook guard and the
  // route script test for.
  EXPECT_NE(readFile(kPppPeersPath).find("\nipparam corvantis\n"), std::string::npos);
  EXPECT_EQ(modeOf(kPppPeersPath), 0644u);
  EXPECT_EQ(readFile("/etc/ppp/ip-up"), "#!/bin/bash -\n" + block("sslvpnroute"));
  EXPECT_EQ(readFile("/etc/ppp/ip-down"), "#!/bin/bash -\n" + block("sslvpnroutecleanup"));
  EXPECT_EQ(modeOf("/etc/ppp/ip-up"), 0755u);
  // The IPv6 hook scripts are checked only on a host where the client reports IPv6 support.
  if (clientSystemSupportsIpv6()) {
    EXPECT_EQ(readFile("/etc/ppp/ipv6-up"), "#!/bin/bash -\n" + block("sslvpnroute6"));
    EXPECT_EQ(readFile("/etc/ppp/ipv6-down"), "#!/bin/bash -\n" + block("sslvpnroute6cleanup"));
  }

  // Again, over what the client and an administrator have done meanwhile.
  write("/etc/ppp/corvantis.pid", "4321\n");
  // Before the second install, these files stand for what the client and an administrator left
  // behind.
  write("/etc/ppp/sslvpn.pid", "1\n");
  write("/etc/ppp/sslvpn.pid2", "2\n");
  write(kPppPeersPath, "ipparam corvantis\nnoauth\n");
  write("/etc/ppp/sslvpnroute", "stale\n");
  // The second run keeps the pid file's contents and the edited peers file, deletes sslvpn.pid and
  // sslvpn.pid2, rewrites the route script, and leaves ip-up with a single hook block.
  ASSERT_EQ(corvantis({"-i"}).exitCode, 0);
  EXPECT_EQ(readFile("/etc/ppp/sslvpnroute"), kRouteScript);
  EXPECT_EQ(readFile("/etc/ppp/corvantis.pid"), "4321\n");
  EXPECT_FALSE(fs::exists("/etc/ppp/sslvpn.pid"));
  EXPECT_FALSE(fs::exists("/etc/ppp/sslvpn.pid2"));
  EXPECT_EQ(readFile(kPppPeersPath), "ipparam corvantis\nnoauth\n");
  EXPECT_EQ(readFile("/etc/ppp/ip-up"), "#!/bin/bash -\n" + block("sslvpnroute"));
}

// A host's own ip-up gets the block inserted before its trailing exit 0 and is saved first as
// ip-up.pre-sslvpn. An ip-down that calls the cleanup script directly has that line replaced by
// the guarded line and loses its corvantis -c line, with the original saved as ip-down.cvbak.
TEST_F(InstallerTest, HostScriptsGetTheHookOrHaveTheirOldHookUpdated) {
  const std::string ipUp = "#!/bin/sh\nrun-parts /etc/ppp/ip-up.d\nexit 0\n";
  const std::string ipDown = "#!/bin/sh\n/etc/ppp/sslvpnroutecleanup\n/usr/sbin/corvantis -c\n";
  write("/etc/ppp/ip-up", ipUp);
  write("/etc/ppp/ip-down", ipDown);
  ASSERT_EQ(corvantis({"-i"}).exitCode, 0);
  EXPECT_EQ(readFile("/etc/ppp/ip-up"), "#!/bin/sh\nrun-parts /etc/ppp/ip-up.d\n" + block("sslvpnroute") + "exit 0\n");
  EXPECT_EQ(readFile("/etc/ppp/ip-up.pre-sslvpn"), ipUp);
  EXPECT_EQ(readFile("/etc/ppp/ip-down"),
            "#!/bin/sh\n[ \"$6\" = \"corvantis\" ] && [ -x /etc/ppp/sslvpnroutecleanup ] && "
            "/etc/ppp/sslvpnroutecleanup \"$@\"\n");
  EXPECT_EQ(readFile("/etc/ppp/ip-down.cvbak"), ipDown);
}

// The ".d" layouts run the route scripts from their directories; no hook lines are added.
TEST_F(InstallerTest, DirectoryLayoutGetsItsRouteScriptOnly) {
  // With both .d directories present, the route script goes into ip-up.d, and nothing is created
  // at the top of /etc/ppp.
  for (const char* dir : {"/etc/ppp/ip-up.d", "/etc/ppp/ip-down.d"}) fs::create_directories(dir);
  ASSERT_EQ(corvantis({"-i"}).exitCode, 0);
  EXPECT_EQ(readFile("/etc/ppp/ip-up.d/sslvpnroute"), kRouteScript);
  EXPECT_FALSE(fs::exists("/etc/ppp/sslvpnroute"));
  EXPECT_FALSE(fs::exists("/etc/ppp/ip-up"));
  EXPECT_FALSE(fs::exists("/etc/ppp/ip-down"));
}

// Each case starts from an ipv6-up that sets CONFIG from $LOGDEVICE and compares
// /etc/sysconfig/network before and after an install.
TEST_F(InstallerTest, Ipv6Edits) {
  const std::string ipv6Up = "#!/bin/sh\nCONFIG=$LOGDEVICE\nsource_config\nexit 0\n";
  struct Case {
    const char* name;
    bool ipv6;
    const char* network;  // /etc/sysconfig/network before; null: none
    const char* networkAfter;
  };
  // When the setting is missing it is appended without a trailing newline, and an existing value
  // is kept even if it is no.
  const Case kCases[] = {
      {"IPv6: switched on where not set", true, "HOSTNAME=vpn\n", "HOSTNAME=vpn\nNETWORKING_IPV6=yes"},
      {"IPv6: an existing setting is kept", true, "NETWORKING_IPV6=no\n", "NETWORKING_IPV6=no\n"},
      {"no IPv6: nothing touched", false, "HOSTNAME=vpn\n", "HOSTNAME=vpn\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one test, so /etc is reset by hand before each one.
    SetUp();
    if (!c.ipv6) disableIpv6();
    write("/etc/sysconfig/network", c.network);
    write("/etc/ppp/ipv6-up", ipv6Up);
    ASSERT_EQ(corvantis({"-i"}).exitCode, 0);
    EXPECT_EQ(readFile("/etc/sysconfig/network"), c.networkAfter);
    if (c.ipv6) {
      // With IPv6, CONFIG is taken from $REALDEVICE, an echo of IPV6INIT=yes into that device's
      // network-scripts file follows, and the hook block goes before exit 0. The old script is
      // kept as ipv6-up.cvipv6bak, and ipv6-down is created new.
      EXPECT_EQ(readFile("/etc/ppp/ipv6-up"),
                "#!/bin/sh\nCONFIG=$REALDEVICE\necho \"IPV6INIT=yes\" > /etc/sysconfig/network-scripts/$CONFIG\n" +
                    block("sslvpnroute6") + "exit 0\n");
      EXPECT_EQ(readFile("/etc/ppp/ipv6-up.cvipv6bak"), ipv6Up);
      EXPECT_EQ(readFile("/etc/ppp/ipv6-down"), "#!/bin/bash -\n" + block("sslvpnroute6cleanup"));
    } else {
      // Without IPv6, the IPv6 scripts are neither edited nor created, but the IPv4 hooks are
      // still installed.
      EXPECT_EQ(readFile("/etc/ppp/ipv6-up"), ipv6Up);
      EXPECT_FALSE(fs::exists("/etc/ppp/ipv6-up.cvipv6bak"));
      EXPECT_FALSE(fs::exists("/etc/ppp/ipv6-down"));
      EXPECT_TRUE(fs::exists("/etc/ppp/ip-up"));
    }
  }
}

// With /etc/ppp read-only, the install exits 1, prints the failure text, and logs the system error
// text with errno 30.
TEST_F(InstallerTest, UnwritableRouteScriptDirectoryFails) {
  ReadOnlyDir readOnly("/etc/ppp");
  ASSERT_TRUE(readOnly.ok());
  const RunResult r = corvantis({"-i"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kFailureText);
  EXPECT_NE(readFile(home_.file(".corvantis.log"))
                .find("Error writing to /etc/ppp/sslvpnroute: Read-only file system (30)"),
            std::string::npos);
}

TEST_F(InstallerTest, UninstallAsAnOrdinaryUserRemovesNothing) {
  ASSERT_EQ(corvantis({"-i"}).exitCode, 0);
  // Opens the home directory to every user, so the other uid can use the HOME it is given.
  fs::permissions(home_.path(), fs::perms::all);
  RunOptions options;
  options.env = {{"HOME", home_.path()}};
  // setpriv runs the binary as the other uid and gid with no supplementary groups.
  const RunResult r = runBinary("/usr/bin/setpriv",
                                {"--reuid=" + std::to_string(kOtherUid), "--regid=" + std::to_string(kOtherGid),
                                 "--clear-groups", CV_CLI_BINARY, "--uninstall"},
                                options);
  // A refused uninstall still exits 0; it only prints the refusal and the name of the uninstall
  // script, and the installed files stay in place.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "Uninstall failed due to insufficient permission!\n"
            "Try running '/usr/sbin/uninstallCorvantis' instead.\n");
  EXPECT_EQ(readFile("/etc/ppp/sslvpnroute"), kRouteScript);
  EXPECT_TRUE(fs::exists(kPppPeersPath));
  EXPECT_EQ(readFile("/etc/ppp/ip-up"), "#!/bin/bash -\n" + block("sslvpnroute"));
}

TEST_F(InstallerTest, UninstallRemovesTheProductAndRestoresTheHost) {
  // Removals below /usr land in this overlay, so the test can create and delete the product's
  // files there.
  OverlayDir usr("/usr");
  ASSERT_TRUE(usr.ok());
  const std::string ipUp = "#!/bin/sh\nexit 0\n";
  write("/etc/ppp/ip-up", ipUp);
  ASSERT_EQ(corvantis({"-i"}).exitCode, 0);
  // A link's leftovers, and the DNS settings of a link that never went down.
  write("/etc/ppp/sslvpnroutecleanup", "#!/bin/sh\n");
  write("/etc/ppp/sslvpn.clientip", "10.9.0.2\n");
  write("/etc/ppp/peers/sslvpnparams.diag", "x\n");
  // A resolv.conf backup means DNS was changed by a link; after the uninstall its content is back
  // in /etc/resolv.conf.
  write("/etc/ppp/resolv.conf.cvbak", "nameserver 192.168.1.1\n");
  write("/etc/resolv.conf", "nameserver 10.0.0.53\n");
  // Every file the uninstaller is expected to delete below /usr.
  const std::vector<std::string> installed = {
      "/usr/lib/Corvantis.jar",          "/usr/share/corvantis/icon.png",    "/usr/lib/libCorvantis.so",
      "/usr/sbin/corvantis",             "/usr/sbin/cvMonitor",              "/usr/sbin/uninstallCorvantis",
      "/usr/bin/corvantisGui",           "/usr/share/man/man1/corvantis.1",
      "/usr/share/applications/quenzor-corvantis.desktop"};
  for (const auto& path : installed) write(path, "x\n");
  write(home_.file(".corvantis.log"), "old log\n");

  const RunResult r = corvantis({"--uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Uninstaller complete\n");
  for (const auto& path : installed) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists("/usr/share/corvantis"));
  EXPECT_FALSE(fs::exists(home_.file(".corvantis.log")));
  for (const char* gone : {"/etc/ppp/sslvpnroute", "/etc/ppp/sslvpnroutecleanup", "/etc/ppp/sslvpn.clientip",
                           "/etc/ppp/corvantis.pid", "/etc/ppp/corvantisppp.pid", kPppPeersPath,
                           "/etc/ppp/peers/sslvpnparams.diag", "/etc/ppp/ip-up.pre-sslvpn",
                           "/etc/ppp/resolv.conf.cvbak"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  // The host's ip-up comes back byte for byte from its .pre-sslvpn copy.
  EXPECT_EQ(readFile("/etc/ppp/ip-up"), ipUp);
  // The generated ip-down keeps what its hook block leaves behind: the blank lines and the marker
  // comment (only the up scripts lose their marker lines).
  EXPECT_EQ(readFile("/etc/ppp/ip-down"), "#!/bin/bash -\n\n#Quenzor SSLVPN#\n\n");
  EXPECT_EQ(readFile("/etc/resolv.conf"), "nameserver 192.168.1.1\n");
  // Only the listed paths go; other files below /usr remain.
  EXPECT_TRUE(fs::exists("/usr/bin/env")) << "nothing else below /usr goes";
}

// On the test host the three queries all answer no: no pppd permission to fix, no install needed,
// and not run from an applications directory.
TEST(InstallerQueries, NothingToFixOrInstall) {
  EXPECT_FALSE(fixPppdPermission());
  EXPECT_FALSE(isInstallNeeded());
  EXPECT_FALSE(isRunningInApplicationsDir());
}

}  // namespace
