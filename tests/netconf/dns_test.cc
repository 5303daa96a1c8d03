// The resolver configuration while the tunnel is up, against the real /etc/resolv.conf of the
// test's private /etc (tests/isolate.sh).
#include "core/netconf/dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/client/settings.h"
#include "tests/support/netns.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace {

// Every test needs the private /etc and starts with neither resolv.conf nor its backup, so a
// leftover backup cannot be restored into the next test.
class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(isolated()) << "these tests rewrite /etc/resolv.conf; run them through tests/isolate.sh";
    initGlobalSettings();
    unlink(kResolvConfBackupPath);
    unlink(kResolvConfPath);
  }
  void TearDown() override {
    // Removes what SettingsFromTheEnvironment set, so it cannot carry over into later tests or
    // helper runs.
    for (const char* name : {"DNS1", "DNS2", "DNSSUFFIX0", "DNSSUFFIX5", "DNSSUFFIX6", "DNSMODE"}) unsetenv(name);
  }
  static void writeResolvConf(const std::string& text) {
    std::ofstream(kResolvConfPath) << text;
    // A fixed 0644, whatever the umask, gives the mode checks after cleanup_dns a known start.
    chmod(kResolvConfPath, 0644);
  }
  static void setSettings(int mode, const char* dns1, const char* dns2, const std::vector<const char*>& suffixes) {
    initGlobalSettings();
    gSettings.dnsMode = mode;
    strcpy(gSettings.dns1, dns1);
    strcpy(gSettings.dns2, dns2);
    // Writes each suffix into the slot at dnsSuffixCount and advances it; initGlobalSettings just
    // above resets the count.
    for (const char* s : suffixes) strcpy(gSettings.dnsSuffixes[gSettings.dnsSuffixCount++], s);
  }
  // lstat, so a link counts as present even when its target is missing.
  static bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
  }
};

// The host's own file: one server, one search domain, one options line.
constexpr const char* kLocal = "nameserver 192.168.1.1\nsearch home.lan\noptions edns0\n";

struct Case {
  const char* name;
  std::string local;
  int mode;
  const char* dns1;
  const char* dns2;
  std::vector<const char*> suffixes;
  std::optional<std::string> whileUp;  // nullopt: nothing changes and nothing is saved
};

TEST_F(DnsTest, ModesServersAndSearchLine) {
  // Mode 0 is prefer remote, 1 only remote, 2 only local. In prefer remote, the remote servers
  // come first and the host's lines after. The host's search line moves to the end, with the
  // remote suffixes in front. A suffix such as "corp" that lies inside a host suffix is dropped.
  const Case kCases[] = {
      {"prefer remote: remote servers, then the host's lines, then the merged search line", kLocal, 0, "10.0.0.53",
       "10.0.0.54", {"corp.example"},
       "nameserver 10.0.0.53\nnameserver 10.0.0.54\nnameserver 192.168.1.1\noptions edns0\n"
       "search corp.example home.lan\n"},
      {"only remote with suffixes but no servers: only the search line", kLocal, 1, "", "", {"corp.example"},
       "search corp.example home.lan\n"},
      {"only remote: the remote servers alone", kLocal, 1, "10.0.0.53", "", {},
       "nameserver 10.0.0.53\nsearch home.lan\n"},
      {"only local with servers: nothing", kLocal, 2, "10.0.0.53", "", {"corp.example"}, std::nullopt},
      {"no servers and no suffixes: nothing", kLocal, 0, "", "", {}, std::nullopt},
      {"a suffix inside a local one is left out", "search mycorp.example\n", 0, "10.0.0.53", "", {"corp", "x.example"},
       "nameserver 10.0.0.53\nsearch x.example mycorp.example\n"},
      {"only suffixes the host searches already: its own list", "search mycorp.example\n", 0, "10.0.0.53", "",
       {"corp"}, "nameserver 10.0.0.53\nsearch mycorp.example\n"},
      {"a tab after search", "nameserver 192.168.1.1\nsearch\thome.lan\n", 0, "10.0.0.53", "", {"corp.example"},
       "nameserver 10.0.0.53\nnameserver 192.168.1.1\nsearch corp.example home.lan\n"},
      {"a word that only starts with search is no search line", "searchx foo\nnameserver 192.168.1.1\n", 0,
       "10.0.0.53", "", {"corp.example"},
       "nameserver 10.0.0.53\nsearchx foo\nnameserver 192.168.1.1\nsearch corp.example \n"},
      {"no local file", "", 0, "10.0.0.53", "", {}, "nameserver 10.0.0.53\n"},
      // Whatever put them into the record, values never become lines of their own.
      {"values with line ends are not written", kLocal, 0, "10.0.0.53\nnameserver 6.6.6.6", "",
       {"evil\nnameserver 6.6.6.6"}, "nameserver 192.168.1.1\noptions edns0\nsearch home.lan\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both files are reset per row, so the previous row's backup cannot be restored into this one.
    unlink(kResolvConfBackupPath);
    unlink(kResolvConfPath);
    // An empty local text means no file at all, not an empty file.
    if (!c.local.empty()) writeResolvConf(c.local);
    setSettings(c.mode, c.dns1, c.dns2, c.suffixes);

    testing::internal::CaptureStdout();
    setup_dns();
    const std::string out = testing::internal::GetCapturedStdout();
    // When nothing changes, the file text is the same, no backup exists and nothing is printed.
    if (!c.whileUp) {
      EXPECT_EQ(readFile(kResolvConfPath), c.local);
      EXPECT_FALSE(exists(kResolvConfBackupPath));
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_EQ(readFile(kResolvConfPath), *c.whileUp);
    EXPECT_EQ(out, "Setting up DNS suffixes\n");
    struct stat st;
    ASSERT_EQ(stat(kResolvConfPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0444, 0444u) << "readable by everyone";

    // Restoring removes the backup and brings back the host's text with mode 0644, owned by root.
    cleanup_dns();
    EXPECT_FALSE(exists(kResolvConfBackupPath));
    // With no host file there is no original text to compare after the restore.
    if (c.local.empty()) continue;
    EXPECT_EQ(readFile(kResolvConfPath), c.local);
    ASSERT_EQ(stat(kResolvConfPath, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// A resolv.conf that is a link (to a file some resolver manager keeps) is replaced by a file while
// the tunnel is up, so the manager's file is never written; the link itself comes back afterwards,
// with the same text. Managers link with absolute and with relative targets ("../run/...").
TEST_F(DnsTest, LinkIsSavedAndRestoredAsTheLink) {
  TempDir dir;
  const std::string target = dir.write("managed.conf", kLocal);
  // Absolute target, and ".." followed by the absolute path, which resolves from /etc to the same
  // file.
  for (const std::string& linkText : {target, ".." + target}) {
    SCOPED_TRACE(linkText);
    unlink(kResolvConfPath);
    ASSERT_EQ(symlink(linkText.c_str(), kResolvConfPath), 0);
    setSettings(0, "10.0.0.53", "", {"corp.example"});
    testing::internal::CaptureStdout();
    setup_dns();
    (void)testing::internal::GetCapturedStdout();

    struct stat st;
    // While the tunnel is up, resolv.conf is a regular file and the backup is the link itself.
    ASSERT_EQ(lstat(kResolvConfPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(kResolvConfPath),
              "nameserver 10.0.0.53\nnameserver 192.168.1.1\noptions edns0\nsearch corp.example home.lan\n")
        << "the host's own lines come through the link";
    EXPECT_EQ(readFile(target), kLocal);
    ASSERT_EQ(lstat(kResolvConfBackupPath, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    cleanup_dns();
    ASSERT_EQ(lstat(kResolvConfPath, &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    char link[PATH_MAX] = {};
    // readlink writes no terminating NUL; the zeroed buffer and size minus one keep one.
    ASSERT_GT(readlink(kResolvConfPath, link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), linkText);
    EXPECT_EQ(readFile(target), kLocal);
  }
}

// With no backup, cleanup_dns keeps the text but still sets mode 0644 over the 0600 set here.
TEST_F(DnsTest, RestoreWithoutSavedFileLeavesTheFile) {
  writeResolvConf(kLocal);
  chmod(kResolvConfPath, 0600);
  cleanup_dns();
  EXPECT_EQ(readFile(kResolvConfPath), kLocal);
  struct stat st;
  ASSERT_EQ(stat(kResolvConfPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// DNS2 with a line end and DNSSUFFIX6 with a semicolon are refused. DNSSUFFIX0 and DNSSUFFIX5 fill
// slots 0 and 1 in order. The lower-case "onlyremote" gives mode 1.
TEST_F(DnsTest, SettingsFromTheEnvironment) {
  setenv("DNS1", "10.0.0.53", 1);
  setenv("DNS2", "10.0.0.54\nnameserver 6.6.6.6", 1);
  setenv("DNSSUFFIX0", "a.example", 1);
  setenv("DNSSUFFIX5", "b.example", 1);
  setenv("DNSSUFFIX6", "c.example; reboot", 1);
  setenv("DNSMODE", "onlyremote", 1);
  initGlobalSettings();
  load_dns_settings_from_env();
  EXPECT_STREQ(gSettings.dns1, "10.0.0.53");
  EXPECT_STREQ(gSettings.dns2, "");
  ASSERT_EQ(gSettings.dnsSuffixCount, 2);
  EXPECT_STREQ(gSettings.dnsSuffixes[0], "a.example");
  EXPECT_STREQ(gSettings.dnsSuffixes[1], "b.example");
  EXPECT_EQ(gSettings.dnsMode, 1);
}

// The DNS helper restores before it applies, so running it twice still saves the host's own file.
TEST_F(DnsTest, HelperModeAppliesTheEnvironmentAndCanRunAgain) {
  // The binary runs twice. Because the helper restores before applying, the backup after the
  // second run still holds kLocal, not the first run's output.
  writeResolvConf(kLocal);
  RunOptions options;
  options.env = {{"DNS1", "10.0.0.53"}, {"DNSSUFFIX0", "corp.example"}, {"DNSMODE", "preferRemote"}};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const RunResult r = runBinary(CV_CLI_BINARY, {"--setup-dns"}, options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(readFile(kResolvConfPath),
              "nameserver 10.0.0.53\nnameserver 192.168.1.1\noptions edns0\nsearch corp.example home.lan\n");
    EXPECT_EQ(readFile(kResolvConfBackupPath), kLocal);
  }
}

}  // namespace
