/*
 * Tests the tech-support report: masking of password options in argument vectors and in a ps-style
 * process list, the choice of command list per compatibility layout, and generate_tsr from start
 * to end. The end-to-end tests point HOME at a temporary directory and call generate_tsr. They
 * unpack the resulting tgz with tar and check the archive members, the diag.txt header and the
 * order of its "=== Command:" sections. They also check that no work directory matching
 * /tmp/cvdiag.tmp.* is left behind. The sudo test plants links to root-only files and checks that
 * the report is read and written with the invoking user's rights.
 */
#include "core/log/tech_report.h"

#include <gtest/gtest.h>
#include <glob.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/client/settings.h"
#include "tests/support/local_users.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

// Counts work directories under /tmp. glob returns nonzero when nothing matches (or on error),
// which counts as 0; g is zero-initialised, so globfree runs on it in every case.
size_t leftoverWorkDirs() {
  glob_t g{};
  size_t n = glob("/tmp/cvdiag.tmp.*", 0, nullptr, &g) == 0 ? g.gl_pathc : 0;
  globfree(&g);
  return n;
}

// Splits at newlines. A last line without a newline is still kept, and a trailing newline adds no
// empty entry, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The process list of the report shows every process's command line; a password given with -p
// (the client wipes its own copy, a parent such as sudo keeps it) must not reach the report.
TEST(TechReport, PasswordOptionsAreMaskedInEveryForm) {
  using Words = std::vector<std::string>;
  // One row: the argument vector as given, and the vector expected after masking.
  struct Case {
    const char* name;
    Words in;
    Words want;
  };
  // In "-upaul" the letters after -u are its value, so the p there is not the -p option and
  // nothing is masked. "--p" and "--ppp-sync" stay as they are, while "--pa" takes the next word
  // as a password. A trailing -p with no value leaves the vector unchanged.
  const Case kCases[] = {
      {"separate value", {"sudo", "corvantis", "-p", "s3cret", "vpn"}, {"sudo", "corvantis", "-p", "********", "vpn"}},
      {"attached value", {"corvantis", "-ps3cret", "vpn"}, {"corvantis", "-p********", "vpn"}},
      {"after other flags", {"corvantis", "-mDp", "s3cret"}, {"corvantis", "-mDp", "********"}},
      {"long option", {"corvantis", "--password", "s3cret"}, {"corvantis", "--password", "********"}},
      {"long option with =", {"corvantis", "--password=s3 cret"}, {"corvantis", "--password=********"}},
      {"abbreviated long option", {"corvantis", "--pass=s3cret", "--pa", "again"},
       {"corvantis", "--pass=********", "--pa", "********"}},
      {"-p is the value of -u", {"corvantis", "-u", "-p", "vpn"}, {"corvantis", "-u", "-p", "********"}},
      {"a value option ends the cluster", {"corvantis", "-upaul", "-xapps"}, {"corvantis", "-upaul", "-xapps"}},
      {"other long options", {"corvantis", "--ppp-sync", "--p", "x"}, {"corvantis", "--ppp-sync", "--p", "x"}},
      {"-p last", {"corvantis", "-p"}, {"corvantis", "-p"}},
  };
  // SCOPED_TRACE labels any failure with the row's name, so one loop covers every row.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskPasswordArguments(c.in), c.want);
  }
}

TEST(TechReport, ProcessListMasksPasswordsWithBlanksWhole) {
  // A process that is still there: its command line comes from /proc, so the blank inside the
  // password is no word boundary.
  // A process group of its own, so that the sleep it starts goes with it (it would otherwise hold the
  // test's output open for its 30 seconds).
  pid_t pid = fork();
  // Child: joins a group of its own, then runs sh with a -p value that contains a blank.
  // _exit(127) is reached only if execl fails.
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", "sleep 30; :", "sh", "-p", "two words", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // The parent sets the group too, so kill(-pid) reaches the group even if the parent gets there
  // before the child's setpgid.
  setpgid(pid, pid);
  // Waits until /proc shows the new command line; until exec, /proc holds the forked test binary's
  // arguments.
  EXPECT_TRUE(cvtest::waitUntil(
      [&] { return readFile("/proc/" + std::to_string(pid) + "/cmdline").find("two words") != std::string::npos; }));
  // A ps line joins argument words with blanks, so "two words" looks like two words. The expected
  // output shows that for a live pid the whole /proc argument is masked as one.
  const std::string line =
      "root " + std::to_string(pid) + "  0.0  0.0   1000   500 ?  S  10:00   0:00 sh -c sleep 30; : sh -p two words";
  // No process has this pid, so its line can only be masked from the text of the line itself.
  const std::string gone = "root 999999999  0.0  0.0 1 1 ? S 10:00 0:00 corvantis --password=abc vpn";
  const std::string masked = maskProcessList(line + "\n" + gone + "\n");
  // Kills the whole group, so the sleep dies with the shell, then reaps the shell.
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(masked, "root " + std::to_string(pid) +
                        "  0.0  0.0   1000   500 ?  S  10:00   0:00 sh -c sleep 30; : sh -p ********\n" +
                        "root 999999999 0.0 0.0 1 1 ? S 10:00 0:00 corvantis --password=******** vpn\n");
}

TEST(TechReport, LayoutsChooseRouteScriptsOrHookDirectories) {
  // The default layout gives 31 commands, including the contents of the /etc/ppp route scripts.
  // The other gives 35, with per-file dumps of the hook directories and ip instead of ifconfig.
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
  // A null output path returns -1, and the unchanged glob count shows that no work directory was
  // created.
  EXPECT_EQ(generate_tsr("10.0.807", nullptr), -1);
  EXPECT_EQ(leftoverWorkDirs(), before);
}

TEST(TechReport, MissingOutputDirectoryStillSucceeds) {
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  // Output is captured and thrown away so the call's messages do not clutter the test log.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The parent directory of the output does not exist, yet the call returns 0.
  EXPECT_EQ(generate_tsr("10.0.807", home.file("no/such/dir/r.tgz").c_str()), 0);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // The missing directories are not created, and the work directory is still removed.
  EXPECT_FALSE(std::filesystem::exists(home.file("no")));
  EXPECT_EQ(leftoverWorkDirs(), 0u);
}

TEST(TechReport, ArchiveHoldsEveryCommandsSectionAndTheLog) {
  // The test writes /etc/ppp/corvantisppp.pid, so it runs only inside the private namespaces.
  if (!isolated()) GTEST_SKIP() << "writes /etc/ppp; needs the private namespaces of isolate.sh";
  ASSERT_EQ(getLinuxCompatibilityMode(), 0) << "this test expects the default layout";
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  // The profile line carries a saved password field, which the report must show masked.
  home.write(".corvantis", "[profiles]\nvpn.example|alice|DEADBEEF00|CORP\n\n[preferences]\nmtu=1280\n");
  // Two log generations: the archive's log holds the rotated .0 file first, then the current one.
  home.write(".corvantis.log.0", "older entry\n");
  home.write(".corvantis.log", "newer entry\n");
  // Read back later as the section of "cat /etc/ppp/corvantisppp.pid", index 17 in kWant.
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

  // Single quotes keep the name's double quotes, $ and parentheses literal for the test's own
  // shell.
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

  // Expected section headers in order. The ifconfig entry follows whether /sbin/ifconfig is
  // readable on this host.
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
  // Indices of the lines that start with "=== Command: ", one per section.
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i].rfind("=== Command: ", 0) == 0) at.push_back(i);
  ASSERT_EQ(at.size(), std::size(kWant));
  for (size_t k = 0; k < at.size(); ++k) {
    SCOPED_TRACE(kWant[k]);
    EXPECT_EQ(text[at[k]], std::string("=== Command: ") + kWant[k] + " ===");
    // at[k] is never 0, since four header lines come first, so at[k] - 1 stays in range.
    EXPECT_EQ(text[at[k] - 1], "") << "each section starts with an empty line";
  }
  // Sections hold the commands' output, and the saved password does not leave the host.
  auto sectionAfter = [&](size_t k) { return text[at[k] + 1]; };
  EXPECT_EQ(sectionAfter(1), "[profiles]");
  // Only the password field is replaced, by eight asterisks; the other fields of the profile line
  // stay.
  EXPECT_EQ(text[at[1] + 2], "vpn.example|alice|********|CORP");
  EXPECT_EQ(diag.out.find("DEADBEEF00"), std::string::npos);
  EXPECT_EQ(sectionAfter(17), "4242");
  EXPECT_NE(sectionAfter(20).find("No such file or directory"), std::string::npos) << "stderr is kept too";
}

// Run as root through sudo, the report is the user's work: what the user planted under the home
// directory cannot make root read root's files into it, and -r cannot make root write where the user
// may not.
TEST(TechReport, UnderSudoTheReportIsMadeWithTheUsersRights) {
  // rootOnly and its files stay root's; home and userOut are handed to the test user below.
  TempDir home, rootOnly, userOut;
  const std::string secret = rootOnly.write("secret", "ROOT SECRET\n");
  const std::string rootLog = rootOnly.write("log", "ROOT LOG\n");
  // The user's config and log names are links to root-only files.
  ASSERT_EQ(symlink(secret.c_str(), home.file(".corvantis").c_str()), 0);
  ASSERT_EQ(symlink(rootLog.c_str(), home.file(".corvantis.log").c_str()), 0);
  ASSERT_TRUE(cvtest::giveTreeTo(home.path(), cvtest::kUserUid, cvtest::kUserGid));
  ASSERT_TRUE(cvtest::giveTo(userOut.path(), cvtest::kUserUid, cvtest::kUserGid));
  setenv("HOME", home.path().c_str(), 1);
  // With the sudo variables set, generate_tsr runs its work as kUserUid.
  for (auto& [name, value] : cvtest::sudoEnvironment()) setenv(name.c_str(), value.c_str(), 1);

  testing::internal::CaptureStdout();
  // The target directory is root-only, yet the call returns 0; the check below shows no file
  // appears there.
  EXPECT_EQ(generate_tsr("10.0.807", rootOnly.file("report.tgz").c_str()), 0);  // a failed move is not seen
  const std::string out = userOut.file("report.tgz");
  EXPECT_EQ(generate_tsr("10.0.807", out.c_str()), 0);
  testing::internal::GetCapturedStdout();
  for (auto& [name, value] : cvtest::sudoEnvironment()) unsetenv(name.c_str());

  EXPECT_FALSE(cvtest::exists(rootOnly.file("report.tgz")));
  ASSERT_TRUE(cvtest::exists(out));
  // The report that is placed belongs to the user, not to root.
  EXPECT_EQ(cvtest::ownerOf(out), static_cast<long>(cvtest::kUserUid));
  ShellResult all = shell("tar xzOf '" + out + "'");
  ASSERT_EQ(all.exitCode, 0);
  EXPECT_EQ(all.out.find("ROOT SECRET"), std::string::npos);
  EXPECT_EQ(all.out.find("ROOT LOG"), std::string::npos);
  // The id section starting with uid=1234 shows the commands ran under the user's uid.
  EXPECT_NE(all.out.find("=== Command: id ===\nuid=1234"), std::string::npos) << all.out.substr(0, 2000);
  EXPECT_EQ(leftoverWorkDirs(), 0u);
}

}  // namespace
