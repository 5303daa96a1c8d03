#include "core/netconf/handoff_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/netconf/routes.h"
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

const char kThresholds[] =
    "CVLOG_GENERAL = CVLOG_INFO\nCVLOG_CONNECT = CVLOG_INFO\nCVLOG_AUTH = CVLOG_INFO\n"
    "CVLOG_TRAFFIC = CVLOG_INFO\nCVLOG_ROUTING = CVLOG_INFO\nCVLOG_DNS = CVLOG_TRACE\n"
    "CVLOG_HTTPS = CVLOG_INFO\nCVLOG_JNI = CVLOG_INFO\nCVLOG_GUI = CVLOG_INFO\n"
    "CVLOG_CONFIG = CVLOG_INFO\nCVLOG_EPC = CVLOG_INFO\n";

TEST_F(HandOffFile, ContentInOrderAndOwnerOnlyMode) {
  strcpy(gSettings.dnsSuffixes[0], "a.example");
  strcpy(gSettings.dnsSuffixes[2], "c.example");  // an empty entry between is skipped
  gSettings.dnsSuffixCount = 2;
  gSettings.tunnelAllMode = 1;
  strcpy(gSettings.dns2, "10.0.0.2");
  gSettings.dnsMode = 1;
  strcpy(gSettings.sslvpnIp, "192.0.2.10");
  strcpy(gSettings.clientIpv6Addr, "fd00::5");
  gSettings.ipv6Support = 1;
  save_sslvpn_route("10.0.0.0", "255.0.0.0");
  save_sslvpn_route("default", "0.0.0.0");
  save_sslvpn_route6("fd00:1::/64");

  mode_t old = umask(0);  // the mode must not depend on the caller's umask
  write_cvsettings_file();
  umask(old);

  EXPECT_EQ(readFile(kCvSettingsPath), std::string(kThresholds) +
                                           "dnsSuffix = a.example\ndnsSuffix = c.example\ntunnelAllMode = 1\n"
                                           "dns2 = 10.0.0.2\ndnsMode = onlyRemote\nsslvpnIp = 192.0.2.10\n"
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
  write_cvsettings_file();
  EXPECT_EQ(readFile(kCvSettingsPath), std::string(kThresholds) +
                                           "tunnelAllMode = 0\ndns1 = 10.0.0.1\ndnsMode = preferRemote\n"
                                           "sslvpnIp = \nsslvpnIp6 = 2001:db8::1\n");
}

TEST_F(HandOffFile, PlantedLinkIsReplacedNotFollowed) {
  TempDir dir;
  const std::string target = dir.write("target", "precious\n");
  ASSERT_EQ(symlink(target.c_str(), kCvSettingsPath), 0);
  gSettings.tunnelAllMode = 1;
  write_cvsettings_file();
  EXPECT_EQ(readFile(target), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat(kCvSettingsPath, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(readFile(kCvSettingsPath).find("tunnelAllMode = 1\n"), std::string::npos);
}

TEST_F(HandOffFile, OlderFileIsReplacedWhole) {
  ASSERT_EQ(mkdir(kCvSettingsPath, 0700), 0);  // a directory in the way cannot be unlinked
  write_cvsettings_file();
  struct stat st;
  ASSERT_EQ(lstat(kCvSettingsPath, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));  // nothing written, nothing else touched
  rmdir(kCvSettingsPath);

  int fd = open(kCvSettingsPath, O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "route = 1.2.3.4/255.255.255.255\n", 32), 32);
  fchmod(fd, 0666);
  close(fd);
  write_cvsettings_file();
  EXPECT_EQ(readFile(kCvSettingsPath).find("1.2.3.4"), std::string::npos);
  ASSERT_EQ(lstat(kCvSettingsPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
