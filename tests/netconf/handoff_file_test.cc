/*
 * Tests the settings file handed from the client to the root hook run at kCvSettingsPath.
 * write_cvsettings_file and formatCvSettings produce "key = value" lines, parseCvSettings reads
 * them into a CvSettingsFile, and applyCvSettings copies that into gSettings, the log thresholds
 * and the route tables. load_cvsettings_file adds owner and file-type checks, then reads, applies
 * and deletes the file. The fixture resets gSettings, the routes and the thresholds (all INFO, DNS
 * at TRACE) and removes the file, so every written file starts with the same threshold block.
 */
#include "core/netconf/handoff_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/netconf/routes.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_dir.h"

namespace {

class HandOffFile : public ::testing::Test {
 protected:
  void SetUp() override {
    initGlobalSettings();
    clear_sslvpn_routes();
    cvlogSetAllPriorities(CVLOG_INFO);
    cvlogSetPriority(CVLOG_DNS, CVLOG_TRACE);
    unlink(kCvSettingsPath);
  }
};

// One threshold line per log category in this fixed order, matching the priorities the fixture
// sets.
const char kThresholds[] =
    "CVLOG_GENERAL = CVLOG_INFO\nCVLOG_CONNECT = CVLOG_INFO\nCVLOG_AUTH = CVLOG_INFO\n"
    "CVLOG_TRAFFIC = CVLOG_INFO\nCVLOG_ROUTING = CVLOG_INFO\nCVLOG_DNS = CVLOG_TRACE\n"
    "CVLOG_HTTPS = CVLOG_INFO\nCVLOG_JNI = CVLOG_INFO\nCVLOG_GUI = CVLOG_INFO\n"
    "CVLOG_CONFIG = CVLOG_INFO\nCVLOG_EPC = CVLOG_INFO\n";

TEST_F(HandOffFile, ContentInOrderAndOwnerOnlyMode) {
  strcpy(gSettings.dnsSuffixes[0], "a.example");
  strcpy(gSettings.dnsSuffixes[2], "c.example");  // an empty entry between is skipped
  // With a count of 2 the writer still reaches slot 2, so the expected text shows the count is of
  // filled suffixes, not of slots.
  gSettings.dnsSuffixCount = 2;
  gSettings.tunnelAllMode = 1;
  strcpy(gSettings.dns2, "10.0.0.2");
  gSettings.dnsMode = 1;
  gSettings.dnsResolvConf = 1;
  strcpy(gSettings.sslvpnIp, "192.0.2.10");
  strcpy(gSettings.clientIpv6Addr, "fd00::5");
  gSettings.ipv6Support = 1;
  save_sslvpn_route("10.0.0.0", "255.0.0.0");
  save_sslvpn_route("default", "0.0.0.0");
  save_sslvpn_route6("fd00:1::/64");

  // umask(0) would leave a created file's mode bits all set, so 0600 below shows the writer sets
  // the mode itself.
  mode_t old = umask(0);  // the mode must not depend on the caller's umask
  EXPECT_TRUE(write_cvsettings_file());
  umask(old);

  // Order: thresholds, suffixes, tunnelAllMode, dns2 (dns1 is empty and absent), dnsMode as a
  // name, dnsResolvConf, sslvpnIp and clientIpv6Addr. The routes come next, and then route6,
  // present because ipv6Support is 1.
  EXPECT_EQ(readFile(kCvSettingsPath), std::string(kThresholds) +
                                           "dnsSuffix = a.example\ndnsSuffix = c.example\ntunnelAllMode = 1\n"
                                           "dns2 = 10.0.0.2\ndnsMode = onlyRemote\ndnsResolvConf = 1\nsslvpnIp = 192.0.2.10\n"
                                           "clientIpv6Addr = fd00::5\nroute = 10.0.0.0/255.0.0.0\n"
                                           "route = default/0.0.0.0\nroute6 = fd00:1::/64\n");
  struct stat st;
  ASSERT_EQ(lstat(kCvSettingsPath, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HandOffFile, MinimalSettingsAndNoIpv6RoutesWithoutIpv6Support) {
  strcpy(gSettings.dns1, "10.0.0.1");
  strcpy(gSettings.sslvpnIp6, "2001:db8::1");
  save_sslvpn_route6("fd00:1::/64");
  EXPECT_TRUE(write_cvsettings_file());
  // Without ipv6Support no route6 line is written. Mode 0 appears as preferRemote, an empty
  // sslvpnIp is still written, and the unset dnsResolvConf and suffixes are absent.
  EXPECT_EQ(readFile(kCvSettingsPath), std::string(kThresholds) +
                                           "tunnelAllMode = 0\ndns1 = 10.0.0.1\ndnsMode = preferRemote\n"
                                           "sslvpnIp = \nsslvpnIp6 = 2001:db8::1\n");
}

// The link is replaced by a regular file and its target is never opened for writing.
TEST_F(HandOffFile, PlantedLinkIsReplacedNotFollowed) {
  TempDir dir;
  const std::string target = dir.write("target", "precious\n");
  ASSERT_EQ(symlink(target.c_str(), kCvSettingsPath), 0);
  gSettings.tunnelAllMode = 1;
  EXPECT_TRUE(write_cvsettings_file());
  EXPECT_EQ(readFile(target), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat(kCvSettingsPath, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(readFile(kCvSettingsPath).find("tunnelAllMode = 1\n"), std::string::npos);
}

TEST_F(HandOffFile, OlderFileIsReplacedWhole) {
  ASSERT_EQ(mkdir(kCvSettingsPath, 0700), 0);  // a directory in the way cannot be unlinked
  testing::internal::CaptureStdout();
  // The failure is printed on stdout with the system's error text, and the directory stays.
  EXPECT_FALSE(write_cvsettings_file());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Cannot replace the settings file /tmp/cvSettings: Is a directory. It may belong to another "
            "user; remove it as root and try again.\n");
  struct stat st;
  ASSERT_EQ(lstat(kCvSettingsPath, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));  // nothing written, nothing else touched
  rmdir(kCvSettingsPath);

  // A leftover 0666 file with an old route is replaced whole: the route is gone and the mode is
  // 0600.
  int fd = open(kCvSettingsPath, O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "route = 1.2.3.4/255.255.255.255\n", 32), 32);
  fchmod(fd, 0666);
  close(fd);
  EXPECT_TRUE(write_cvsettings_file());
  EXPECT_EQ(readFile(kCvSettingsPath).find("1.2.3.4"), std::string::npos);
  ASSERT_EQ(lstat(kCvSettingsPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An ordinary user cannot remove another user's file from /tmp. The attempt must stop there, or
// the root hook run would read the other user's routes and DNS servers.
TEST_F(HandOffFile, AnotherUsersFileStopsAnOrdinaryUser) {
  // The file stays root's, so the other user cannot replace it, and its text must stay as it was.
  const std::string foreign = "route = 1.2.3.4/255.255.255.255\n";
  {
    std::ofstream(kCvSettingsPath) << foreign;
  }
  ASSERT_EQ(chmod(kCvSettingsPath, 0644), 0);
  testing::internal::CaptureStdout();
  // runAsUser hands back the lambda's result, 1 for success and 0 for failure.
  const int wrote = runAsUser(kOtherUid, kOtherGid, [] { return write_cvsettings_file() ? 1 : 0; });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrote, 0);
  EXPECT_EQ(out,
            "ERROR: Cannot replace the settings file /tmp/cvSettings: Operation not permitted. It may belong to "
            "another user; remove it as root and try again.\n");
  EXPECT_EQ(readFile(kCvSettingsPath), foreign);

  // Their own stale file is no obstacle.
  ASSERT_EQ(chown(kCvSettingsPath, kOtherUid, kOtherGid), 0);
  // Once the file is that user's own, the same call succeeds and drops the old route.
  EXPECT_EQ(runAsUser(kOtherUid, kOtherGid, [] { return write_cvsettings_file() ? 1 : 0; }), 1);
  EXPECT_EQ(readFile(kCvSettingsPath).find("1.2.3.4"), std::string::npos);
}

// ---- Reading

struct ParseCase {
  const char* name;
  std::string text;
  std::function<void(const CvSettingsFile&)> check;
};

// For example, repeatLines("dnsSuffix", 2) gives "dnsSuffix = s0.example\ndnsSuffix =
// s1.example\n".
std::string repeatLines(const std::string& key, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += key + " = s" + std::to_string(i) + ".example\n";
  return out;
}

TEST(HandOffReader, ParsesWhatTheWriterWrites) {
  // Any nonzero number enables tunnelAllMode, and dnsMode names match in any case (ONLYLOCAL gives
  // 2). Unknown keys are kept in order as log thresholds. Lines need " = " and a value to be taken
  // at all.
  const ParseCase kCases[] = {
      {"40 suffixes keep the first 32", repeatLines("dnsSuffix", 40),
       [](const CvSettingsFile& f) {
         ASSERT_EQ(f.dnsSuffixes.size(), 32u);
         EXPECT_EQ(f.dnsSuffixes.front(), "s0.example");
         EXPECT_EQ(f.dnsSuffixes.back(), "s31.example");
       }},
      {"tunnelAllMode 2 enables it", "tunnelAllMode = 2\n", [](const CvSettingsFile& f) { EXPECT_TRUE(f.tunnelAllMode); }},
      {"tunnelAllMode 0 does not", "tunnelAllMode = 0\n", [](const CvSettingsFile& f) { EXPECT_FALSE(f.tunnelAllMode); }},
      {"tunnelAllMode x does not", "tunnelAllMode = x\n", [](const CvSettingsFile& f) { EXPECT_FALSE(f.tunnelAllMode); }},
      {"dns mode by name, any case", "dnsMode = ONLYLOCAL\n",
       [](const CvSettingsFile& f) { EXPECT_EQ(f.dnsMode, std::optional<int>(2)); }},
      {"the file method asked for", "dnsResolvConf = 1\n",
       [](const CvSettingsFile& f) { EXPECT_TRUE(f.dnsResolvConf); }},
      {"no dnsResolvConf line: the host decides", "dnsMode = onlyRemote\n",
       [](const CvSettingsFile& f) { EXPECT_FALSE(f.dnsResolvConf); }},
      {"unknown keys go to the log thresholds", "CVLOG_DNS = CVLOG_TRACE\nnonsense = 1\n",
       [](const CvSettingsFile& f) {
         EXPECT_EQ(f.logLevels, (std::vector<std::pair<std::string, std::string>>{{"CVLOG_DNS", "CVLOG_TRACE"},
                                                                                  {"nonsense", "1"}}));
       }},
      {"lines without blanks around = or without a value are skipped", "dns1=10.0.0.1\ndns2 = \n\n= x\n",
       [](const CvSettingsFile& f) {
         EXPECT_TRUE(f.lines.empty());
         EXPECT_EQ(f.dns1, "");
       }},
      {"addresses of both families", "dns1 = 10.0.0.53\ndns2 = fd00::53\nsslvpnIp = 192.0.2.10\n"
       "sslvpnIp6 = 2001:db8::1\nclientIpv6Addr = fd00:1::2\nroute6 = fd00:2::/64\nroute6 = ::/0\n",
       [](const CvSettingsFile& f) {
         EXPECT_EQ(f.dns1, "10.0.0.53");
         EXPECT_EQ(f.dns2, "fd00::53");
         EXPECT_EQ(f.sslvpnIp, "192.0.2.10");
         EXPECT_EQ(f.sslvpnIp6, "2001:db8::1");
         EXPECT_EQ(f.clientIpv6Addr, "fd00:1::2");
         EXPECT_EQ(f.routes6, (std::vector<std::string>{"fd00:2::/64", "::/0"}));
         EXPECT_TRUE(f.refused.empty());
       }},
      // Values that would add a word to a command or a line to resolv.conf.
      {"hostile values are refused",
       "dns1 = 10.0.0.1; touch /tmp/x\ndns2 = 10.0.0.2 nameserver\ndnsSuffix = corp.example;reboot\n"
       "dnsSuffix = a b\ndnsSuffix = ok.example\nsslvpnIp = 192.0.2.1 -net\nclientIpv6Addr = fd00::1 $(id)\n"
       "route6 = fd00::/64;id\nroute6 = fd00::/129\nsslvpnIp6 = 2001:db8::1'\n",
       [](const CvSettingsFile& f) {
         EXPECT_EQ(f.dns1, "");
         EXPECT_EQ(f.dns2, "");
         EXPECT_EQ(f.dnsSuffixes, std::vector<std::string>{"ok.example"});
         EXPECT_EQ(f.sslvpnIp, "");
         EXPECT_EQ(f.clientIpv6Addr, "");
         EXPECT_EQ(f.sslvpnIp6, "");
         EXPECT_TRUE(f.routes6.empty());
         // Nine refused lines: dns1, dns2, two suffixes, sslvpnIp, clientIpv6Addr, two route6
         // (";id" and the /129 prefix) and sslvpnIp6.
         EXPECT_EQ(f.refused.size(), 9u);
       }},
      {"routes are kept as text and checked when saved", "route = 10.0.0.0/255.0.0.0\nroute = nonsense\n",
       [](const CvSettingsFile& f) {
         EXPECT_EQ(f.routes, (std::vector<std::string>{"10.0.0.0/255.0.0.0", "nonsense"}));
       }},
      {"long values are cut to their fields", "dnsSuffix = " + std::string(200, 'a') + "\n",
       [](const CvSettingsFile& f) {
         // Cut to 127 characters, the label is too long to be a host name.
         EXPECT_TRUE(f.dnsSuffixes.empty());
         ASSERT_EQ(f.refused.size(), 1u);
         // The refused entry keeps the line as key and cut value, 127 of the 200 characters.
         EXPECT_EQ(f.refused[0], "dnsSuffix = " + std::string(127, 'a'));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each check gets a fresh parse of its own text.
    c.check(parseCvSettings(c.text));
  }
}

TEST_F(HandOffFile, ApplyingSetsThresholdsSettingsAndRoutes) {
  // Both start at INFO, so a change made by applying is visible.
  cvlogSetPriority(CVLOG_DNS, CVLOG_INFO);
  cvlogSetPriority(CVLOG_EPC, CVLOG_INFO);
  testing::internal::CaptureStdout();
  applyCvSettings(parseCvSettings("CVLOG_DNS = CVLOG_TRACE\nCVLOG_EPC = trace\ndnsSuffix = corp.example\n"
                                  "dns1 = 10.0.0.53\ndnsMode = onlyRemote\nsslvpnIp = 192.0.2.10\n"
                                  "route = 10.1.0.0/255.255.0.0\nroute = 10.2.0/255.255.0.0\n"
                                  "route = 10.3.0.0/255.255.0.0\n"));
  // Only the route with three octets is refused and reported; the others are installed in file
  // order, so gRoute holds 10.1 and then 10.3.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Refusing to install invalid route: 10.2.0/255.255.0.0\n");
  EXPECT_EQ(cvlogGetPriority(CVLOG_DNS), CVLOG_TRACE);
  EXPECT_EQ(cvlogGetPriority(CVLOG_EPC), CVLOG_INFO);  // the plain name is not a threshold string
  EXPECT_EQ(gSettings.dnsSuffixCount, 1);
  EXPECT_STREQ(gSettings.dnsSuffixes[0], "corp.example");
  EXPECT_STREQ(gSettings.dns1, "10.0.0.53");
  EXPECT_EQ(gSettings.dnsMode, 1);
  EXPECT_STREQ(gSettings.sslvpnIp, "192.0.2.10");
  ASSERT_EQ(gRouteCount, 2);
  EXPECT_STREQ(gRoute[0].destination, "10.1.0.0");
  EXPECT_STREQ(gRoute[1].destination, "10.3.0.0");
}

// What the parameter step writes is what the hook run gets back.
TEST_F(HandOffFile, WriterAndReaderAgree) {
  strcpy(gSettings.dnsSuffixes[0], "a.example");
  strcpy(gSettings.dnsSuffixes[1], "b.example");
  gSettings.dnsSuffixCount = 2;
  gSettings.tunnelAllMode = 1;
  strcpy(gSettings.dns1, "10.0.0.53");
  strcpy(gSettings.dns2, "10.0.0.54");
  gSettings.dnsMode = 1;
  gSettings.dnsResolvConf = 1;
  strcpy(gSettings.sslvpnIp, "192.0.2.10");
  strcpy(gSettings.clientIpv6Addr, "fd00::5");
  gSettings.ipv6Support = 1;
  save_sslvpn_route("10.0.0.0", "255.0.0.0");
  save_sslvpn_route6("fd00:1::/64");
  const std::string text = formatCvSettings();

  // All state is cleared before parsing, so every value checked below came through the text alone.
  initGlobalSettings();
  clear_sslvpn_routes();
  applyCvSettings(parseCvSettings(text));
  EXPECT_EQ(gSettings.dnsSuffixCount, 2);
  EXPECT_STREQ(gSettings.dnsSuffixes[1], "b.example");
  EXPECT_EQ(gSettings.tunnelAllMode, 1);
  EXPECT_STREQ(gSettings.dns1, "10.0.0.53");
  EXPECT_STREQ(gSettings.dns2, "10.0.0.54");
  EXPECT_EQ(gSettings.dnsMode, 1);
  EXPECT_EQ(gSettings.dnsResolvConf, 1);
  EXPECT_STREQ(gSettings.sslvpnIp, "192.0.2.10");
  EXPECT_STREQ(gSettings.clientIpv6Addr, "fd00::5");
  ASSERT_EQ(gRouteCount, 1);
  EXPECT_STREQ(gRoute[0].netmask, "255.0.0.0");
  ASSERT_EQ(gRoute6Count, 1);
  EXPECT_STREQ(gRoute6[0], "fd00:1::/64");
}

// The hook run is root: it takes only a file that the connecting user or root wrote and nobody else
// could have changed, and leaves anything else where it is.
TEST_F(HandOffFile, HostileFilesAreIgnored) {
  const std::string good = "dns1 = 10.0.0.53\nroute = 10.0.0.0/255.0.0.0\n";
  TempDir dir;
  const std::string elsewhere = dir.write("elsewhere", good);
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Rewrites the good text at the path with the given owner, used for both uid and gid, and the
  // given mode.
  const auto plainFile = [&](uid_t owner, mode_t mode) {
    std::ofstream(kCvSettingsPath) << good;
    ASSERT_EQ(chown(kCvSettingsPath, owner, owner), 0);
    ASSERT_EQ(chmod(kCvSettingsPath, mode), 0);
  };
  // Each row is refused for another reason: a link, an owner other than root, a group-writable or
  // world-writable file, a second name of an existing file, a FIFO, or a directory.
  const Case kCases[] = {
      {"symbolic link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), kCvSettingsPath), 0); }},
      {"another user's file", [&] { plainFile(kOtherUid, 0600); }},
      {"writable by the group", [&] { plainFile(0, 0620); }},
      {"writable by everyone", [&] { plainFile(0, 0666); }},
      {"a second name of a file", [&] { ASSERT_EQ(link(elsewhere.c_str(), kCvSettingsPath), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(kCvSettingsPath, 0600), 0); }},
      {"a directory", [&] { ASSERT_EQ(mkdir(kCvSettingsPath, 0700), 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // remove_all copes with every planted kind, the directory included.
    std::filesystem::remove_all(kCvSettingsPath);
    initGlobalSettings();
    // A route saved before loading shows that a refused file still leaves the route table empty.
    save_sslvpn_route("172.16.0.0", "255.240.0.0");
    c.plant();
    // With 0 as the connecting uid, only root's file would qualify, so the file of kOtherUid is
    // refused too.
    EXPECT_FALSE(load_cvsettings_file(0));
    EXPECT_STREQ(gSettings.dns1, "");
    EXPECT_EQ(gRouteCount, 0);  // the tables start empty all the same
    struct stat st;
    EXPECT_EQ(lstat(kCvSettingsPath, &st), 0) << "left where it was";
  }
  std::filesystem::remove_all(kCvSettingsPath);
  // The link and hard-link rows never changed the file they pointed to.
  EXPECT_EQ(readFile(elsewhere), good);
}

TEST_F(HandOffFile, FileOfRootOrTheConnectingUserIsReadAndDeleted) {
  // A 0600 file of root or of the connecting user is read, applied and then deleted, which
  // access(F_OK) failing confirms.
  for (uid_t owner : {uid_t{0}, kOtherUid}) {
    SCOPED_TRACE(owner);
    initGlobalSettings();
    {
      std::ofstream(kCvSettingsPath) << "dns1 = 10.0.0.53\nroute = 10.0.0.0/255.0.0.0\n";
    }
    ASSERT_EQ(chown(kCvSettingsPath, owner, owner), 0);
    ASSERT_EQ(chmod(kCvSettingsPath, 0600), 0);
    EXPECT_TRUE(load_cvsettings_file(kOtherUid));
    EXPECT_STREQ(gSettings.dns1, "10.0.0.53");
    EXPECT_EQ(gRouteCount, 1);
    EXPECT_NE(access(kCvSettingsPath, F_OK), 0);
  }
  EXPECT_FALSE(load_cvsettings_file(0)) << "no file, no settings";
}

}  // namespace
