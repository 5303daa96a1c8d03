// DNS through systemd-resolved: when the host counts as a resolved host, what happens when resolved
// cannot take the settings, and the record that tells link-down and the DNS helper which link to
// treat. Against a stand-in resolvectl and a stub resolv.conf in the test's private namespaces.
#include "core/netconf/resolved_dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/client/settings.h"
#include "core/netconf/dns.h"
#include "tests/support/resolved_double.h"
#include "tests/support/run_as.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ResolvedStub, OnlyAFileNamingTheStubAloneCounts) {
  struct Case {
    const char* name;
    const char* text;
    bool stub;
  };
  const Case kCases[] = {
      {"the stub file resolved writes",
       "# This is /run/systemd/resolve/stub-resolv.conf managed by man:systemd-resolved(8).\n"
       "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch home.lan\n",
       true},
      {"its static variant", "nameserver 127.0.0.53\noptions edns0 trust-ad\n", true},
      {"blanks, tabs and CR around the words", "  nameserver\t127.0.0.53 \r\n", true},
      {"the stub beside another server", "nameserver 127.0.0.53\nnameserver 192.168.1.1\n", false},
      {"resolved's list of the real servers", "nameserver 192.168.1.1\nnameserver 10.1.1.1\n", false},
      {"a commented stub", "# nameserver 127.0.0.53\nnameserver 192.168.1.1\n", false},
      {"an address that only starts like the stub", "nameserver 127.0.0.530\n", false},
      {"no server at all", "search home.lan\noptions edns0\n", false},
      {"an empty file", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(namesOnlyResolvedStub(c.text), c.stub);
  }
}

TEST(ResolvedStub, InterfaceNames) {
  for (const char* good : {"ppp0", "ppp12", "tun-corp_1", "a23456789012345"})
    EXPECT_TRUE(isInterfaceName(good)) << good;
  for (const char* bad : {"", ".", "..", "ppp0/x", "ppp0 x", "ppp0;id", "eth0:1", "ppp0\n", "a234567890123456"})
    EXPECT_FALSE(isInterfaceName(bad)) << bad;
}

class ResolvedDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(resolved_.ok()) << "run through tests/isolate.sh";
    initGlobalSettings();
    unlink(kResolvConfBackupPath);
    unlink(kResolvedLinkPath);
    gSettings.dnsMode = 1;
    strcpy(gSettings.dns1, "10.0.0.53");
    strcpy(gSettings.dnsSuffixes[gSettings.dnsSuffixCount++], "corp.example");
  }
  void TearDown() override { unlink(kResolvedLinkPath); }

  static void writeRecord(const std::string& text) {
    unlink(kResolvedLinkPath);
    std::ofstream(kResolvedLinkPath) << text;
    chmod(kResolvedLinkPath, 0644);
  }
  static bool isStubLink() {
    return std::filesystem::is_symlink(kResolvConfPath) && readFile(kResolvConfPath) == ResolvedDouble::kStubText;
  }

  ResolvedDouble resolved_;
};

// Where resolved cannot take the tunnel's settings, the link-up still gives the tunnel working DNS
// through the file, and link-down restores the file.
TEST_F(ResolvedDnsTest, FileMethodWhenResolvedCannotTakeTheSettings) {
  struct Case {
    const char* name;
    const char* failing;  // the resolvectl command that fails, or null
    const char* link;
    const char* calls;
  };
  const Case kCases[] = {
      {"resolved is not running", "status", "ppp0", "[status]\n"},
      {"resolved refuses the domains", "domain", "ppp0",
       "[status]\n[dns][ppp0][10.0.0.53]\n[domain][ppp0][corp.example][~.]\n[revert][ppp0]\n"},
      {"no interface name", nullptr, "ppp0;reboot", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(resolved_.useStub());
    resolved_.clearCalls();
    resolved_.failNothing();
    if (c.failing) resolved_.failOn(c.failing);

    testing::internal::CaptureStdout();
    setupLinkDns(c.link);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(resolved_.calls(), c.calls);
    EXPECT_FALSE(std::filesystem::is_symlink(kResolvConfPath));
    EXPECT_EQ(readFile(kResolvConfPath), "nameserver 10.0.0.53\nsearch corp.example home.lan\n");
    EXPECT_FALSE(std::filesystem::exists(kResolvedLinkPath));

    resolved_.clearCalls();
    cleanupLinkDns();
    EXPECT_EQ(resolved_.calls(), "");
    EXPECT_TRUE(isStubLink());
  }
}

// The record decides what a root run undoes: only root's own regular file naming an interface
// counts, and a record left by a link that never went down does not outlive the next link-up.
TEST_F(ResolvedDnsTest, RecordOfTheResolvedLink) {
  TempDir dir;
  const std::string elsewhere = dir.write("elsewhere", "ppp0\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case kIgnored[] = {
      {"a symbolic link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), kResolvedLinkPath), 0); }},
      {"another user's file",
       [&] {
         writeRecord("ppp0\n");
         ASSERT_EQ(chown(kResolvedLinkPath, kOtherUid, kOtherGid), 0);
       }},
      {"writable by others",
       [&] {
         writeRecord("ppp0\n");
         ASSERT_EQ(chmod(kResolvedLinkPath, 0666), 0);
       }},
      {"no interface name", [&] { writeRecord("ppp0 $(reboot)\n"); }},
  };
  for (const Case& c : kIgnored) {
    SCOPED_TRACE(c.name);
    unlink(kResolvedLinkPath);
    ASSERT_TRUE(resolved_.useStub());
    resolved_.clearCalls();
    c.plant();
    EXPECT_FALSE(recordedResolvedLink());
    EXPECT_FALSE(revertResolvedDns());
    EXPECT_EQ(resolved_.calls(), "");
  }

  unlink(kResolvedLinkPath);
  writeRecord("ppp0\n");
  EXPECT_EQ(recordedResolvedLink(), std::optional<std::string>("ppp0"));
  resolved_.clearCalls();
  cleanupLinkDns();
  EXPECT_EQ(resolved_.calls(), "[revert][ppp0]\n");
  EXPECT_FALSE(std::filesystem::exists(kResolvedLinkPath));
  EXPECT_TRUE(isStubLink());

  // A stale record of another link, then a link-up that writes the file.
  writeRecord("ppp7\n");
  gSettings.dnsResolvConf = 1;
  testing::internal::CaptureStdout();
  setupLinkDns("ppp0");
  (void)testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(kResolvedLinkPath));
  resolved_.clearCalls();
  cleanupLinkDns();
  EXPECT_EQ(resolved_.calls(), "") << "the file is restored, nothing reverted";
  EXPECT_TRUE(isStubLink());
}

// The DNS helper gives the recorded link the settings from its environment afresh, through
// resolved, and leaves the file alone.
TEST_F(ResolvedDnsTest, HelperModeReappliesOnTheRecordedLink) {
  RunOptions options;
  options.env = {{"DNS1", "10.0.0.54"}, {"DNSSUFFIX0", "eng.example"}, {"DNSMODE", "preferRemote"}};
  writeRecord("ppp0\n");
  const RunResult r = runBinary(CV_CLI_BINARY, {"--setup-dns"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(resolved_.calls(),
            "[revert][ppp0]\n[dns][ppp0][10.0.0.54]\n[domain][ppp0][eng.example]\n[default-route][ppp0][true]\n");
  EXPECT_EQ(readFile(kResolvedLinkPath), "ppp0\n");
  EXPECT_TRUE(isStubLink());
  EXPECT_FALSE(std::filesystem::exists(kResolvConfBackupPath));
}

}  // namespace
