#include "core/log/tech_report.h"

#include <gtest/gtest.h>
#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/client/settings.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace {

size_t leftoverWorkDirs() {
  glob_t g{};
  size_t n = glob("/tmp/cvdiag.tmp.*", 0, nullptr, &g) == 0 ? g.gl_pathc : 0;
  globfree(&g);
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(TechReport, RedactsOnlyTheSavedPasswords) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"[profiles]\nvpn.example|alice|0A1B2C3D|CORP\n", "[profiles]\nvpn.example|alice|********|CORP\n"},
      {"[fe80::1:2]|bob||LocalDomain\n", "[fe80::1:2]|bob||LocalDomain\n"},
      {"[preferences]\nmtu=1280\n[trustedcerts]\nvpn=SHA1[AB:CD]\n",
       "[preferences]\nmtu=1280\n[trustedcerts]\nvpn=SHA1[AB:CD]\n"},
      {"a|b|c|d", "a|b|********|d"},
      {"a|b|c\n", "a|b|c\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactProfileStore(c.in), c.want);
  }
}

TEST(TechReport, LayoutsChooseRouteScriptsOrHookDirectories) {
  const auto defaults = tsrCommands(0, true);
  const auto others = tsrCommands(1, false);
  auto has = [](const std::vector<std::string>& v, const char* c) { return std::find(v.begin(), v.end(), c) != v.end(); };
  EXPECT_EQ(defaults.size(), 31u);
  EXPECT_EQ(others.size(), 35u);
  EXPECT_TRUE(has(defaults, "cat /etc/ppp/sslvpnroute6cleanup"));
  EXPECT_FALSE(has(defaults, "ls -lart /etc/ppp/ip-up.d"));
  EXPECT_TRUE(has(defaults, "/sbin/ifconfig"));
  EXPECT_FALSE(has(others, "cat /etc/ppp/sslvpnroute"));
  EXPECT_TRUE(has(others, "for i in /etc/ppp/ipv6-down.d/* ; do echo --- $i --- ; cat $i ; done"));
  EXPECT_TRUE(has(others, "/sbin/ip -s address show"));
  EXPECT_FALSE(has(others, "/sbin/ifconfig"));
}

TEST(TechReport, NullPathWritesNothing) {
  const size_t before = leftoverWorkDirs();
  EXPECT_EQ(generate_tsr("10.0.807", nullptr), -1);
  EXPECT_EQ(leftoverWorkDirs(), before);
}

TEST(TechReport, MissingOutputDirectoryStillSucceeds) {
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(generate_tsr("10.0.807", home.file("no/such/dir/r.tgz").c_str()), 0);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(home.file("no")));
  EXPECT_EQ(leftoverWorkDirs(), 0u);
}

TEST(TechReport, ArchiveHoldsEveryCommandsSectionAndTheLog) {
  if (!isolated()) GTEST_SKIP() << "writes /etc/ppp; needs the private namespaces of isolate.sh";
  ASSERT_EQ(getLinuxCompatibilityMode(), 0) << "this test expects the default layout";
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  home.write(".corvantis", "[profiles]\nvpn.example|alice|DEADBEEF00|CORP\n\n[preferences]\nmtu=1280\n");
  home.write(".corvantis.log.0", "older entry\n");
  home.write(".corvantis.log", "newer entry\n");
  std::ofstream("/etc/ppp/corvantisppp.pid") << "4242\n";
  initGlobalSettings();
  strcpy(gSettings.sslvpnIp, "192.0.2.10");

  // The user's file name is taken literally.
  const std::string out = home.file("tsr \"report\" $(x).tgz");
  testing::internal::CaptureStdout();
  ASSERT_EQ(generate_tsr("10.0.807", out.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "A diagnostic report has been created at:\n" + out + "\n");
  ASSERT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(leftoverWorkDirs(), 0u);

  ShellResult listing = shell("tar tzf '" + out + "' | sort");
  ASSERT_EQ(listing.exitCode, 0);
  EXPECT_EQ(listing.out, "corvantis.log\ndiag.txt\n");
  ShellResult log = shell("tar xzOf '" + out + "' corvantis.log");
  EXPECT_EQ(log.out, "older entry\nnewer entry\n");
  ShellResult diag = shell("tar xzOf '" + out + "' diag.txt");
  ASSERT_EQ(diag.exitCode, 0);
  const std::vector<std::string> text = lines(diag.out);

  ASSERT_GE(text.size(), 4u);
  EXPECT_EQ(text[0], "====== Quenzor Corvantis Tech Support Report ======");
  EXPECT_EQ(text[1], "Version: 10.0.807");
  EXPECT_EQ(text[2], "SSL VPN IP: 192.0.2.10");
  EXPECT_EQ(text[3], "Compatibility mode: Default");

  const char* kWant[] = {
      "date",
      "cat ~/.corvantis",
      "uname -a",
      "cat /proc/cpuinfo",
      "for i in /etc/*-release ; do echo --- $i --- ; cat $i ; done",
      "id",
      "ls -lart /etc/ppp",
      "ls -lart /etc/ppp/peers",
      "cat /etc/ppp/ip-up",
      "cat /etc/ppp/ip-down",
      "cat /etc/ppp/sslvpnroute",
      "cat /etc/ppp/sslvpnroutecleanup",
      "cat /etc/ppp/ipv6-up",
      "cat /etc/ppp/ipv6-down",
      "cat /etc/ppp/sslvpnroute6",
      "cat /etc/ppp/sslvpnroute6cleanup",
      "cat /etc/ppp/corvantis.pid",
      "cat /etc/ppp/corvantisppp.pid",
      "cat /etc/ppp/peers/sslvpn",
      "cat /etc/ppp/peers/sslvpnparams.diag",
      "cat /etc/ppp/sslvpn.clientip",
      "which pppd >/dev/null 2>&1 && ls -l `which pppd`",
      "/usr/sbin/pppd --version",
      "ldd /usr/sbin/corvantis",
      "ls -l /lib/libcrypto* /lib/libssl* /usr/lib/libcrypto* /usr/lib/libssl*",
      "which java >/dev/null 2>&1 && ls -l `which java`",
      "java -version",
      "netstat -rna -A inet,inet6",
      access("/sbin/ifconfig", R_OK) == 0 ? "/sbin/ifconfig" : "/sbin/ip -s address show",
      "ps awwux",
      "cat /etc/resolv.conf",
  };
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i].rfind("=== Command: ", 0) == 0) at.push_back(i);
  ASSERT_EQ(at.size(), std::size(kWant));
  for (size_t k = 0; k < at.size(); ++k) {
    SCOPED_TRACE(kWant[k]);
    EXPECT_EQ(text[at[k]], std::string("=== Command: ") + kWant[k] + " ===");
    EXPECT_EQ(text[at[k] - 1], "") << "each section starts with an empty line";
  }
  // Sections hold the commands' output, and the saved password does not leave the host.
  auto sectionAfter = [&](size_t k) { return text[at[k] + 1]; };
  EXPECT_EQ(sectionAfter(1), "[profiles]");
  EXPECT_EQ(text[at[1] + 2], "vpn.example|alice|********|CORP");
  EXPECT_EQ(diag.out.find("DEADBEEF00"), std::string::npos);
  EXPECT_EQ(sectionAfter(17), "4242");
  EXPECT_NE(sectionAfter(20).find("No such file or directory"), std::string::npos) << "stderr is kept too";
}

}  // namespace
