/*
 * Checks the summary that sslvpn_display_connection_up prints, and the scripts that run when it is
 * called. The fixture resets the global settings and routes before each test, fills the gRoute
 * table directly and captures standard output around the call. The tests cover the singular and
 * plural wording, the IPv4 and IPv6 addresses and routes, and the command line's last line. They
 * also cover a defined script in slot 0 and files downloaded into slot 1's directory, and what
 * getAllEthAddress reports inside a private network namespace.
 */
#include "core/log/connection_display.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cli/terminal_front_end.h"
#include "core/base/front_end.h"
#include "core/client/settings.h"
#include "core/log/local_addresses.h"
#include "core/netconf/routes.h"
#include "core/session/remote_scripts.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

class ConnectionDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initGlobalSettings();
    // The route table is emptied as well, so routes a test adds do not carry into the next one.
    clear_sslvpn_routes();
  }
  // The front end is unregistered because a test may register a TerminalFrontEnd that lives on its
  // stack and is gone once the test returns.
  void TearDown() override { setFrontEnd(nullptr); }
  static std::string summary() {
    testing::internal::CaptureStdout();
    sslvpn_display_connection_up();
    return testing::internal::GetCapturedStdout();
  }
  static void addRoutes(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string dest = "10." + std::to_string(i + 1) + ".0.0";
      strcpy(gRoute[i].destination, dest.c_str());
      strcpy(gRoute[i].netmask, "255.255.0.0");
    }
    // The count is set last and decides how many entries the display reads, so entries left from
    // an earlier, larger call are ignored.
    gRouteCount = count;
  }
  // Waits for a detached script's marker file.
  static bool appears(const std::string& path) {
    // Scripts run detached, so the marker is polled for instead of being checked once.
    return cvtest::waitUntil([&] { return std::filesystem::exists(path); });
  }
};

TEST_F(ConnectionDisplayTest, RouteCountChoosesTheWord) {
  struct Case {
    int routes;
    const char* want;
  };
  // Zero routes still uses the plural "networks"; only a count of exactly 1 gets "network".
  const Case kCases[] = {
      {0, "You now have access to the following 0 remote networks:\nCorvantis connected successfully.\n"},
      {1,
       "You now have access to the following 1 remote network:\n    10.1.0.0/255.255.0.0\n"
       "Corvantis connected successfully.\n"},
      {2,
       "You now have access to the following 2 remote networks:\n    10.1.0.0/255.255.0.0\n"
       "    10.2.0.0/255.255.0.0\nCorvantis connected successfully.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.routes);
    // Each case rewrites the count, so no reset is needed between cases.
    addRoutes(c.routes);
    EXPECT_EQ(summary(), c.want);
  }
}

TEST_F(ConnectionDisplayTest, AddressesIpv6RoutesAndTheCommandLineWording) {
  strcpy(gSettings.clientIp, "10.0.0.7");
  strcpy(gSettings.clientIpv6Addr, "2001:db8::7");
  addRoutes(1);
  save_sslvpn_route6("2001:db8:1::/48");
  TerminalFrontEnd terminal;  // the command line's wording of the last line
  setFrontEnd(&terminal);
  // With IPv6 support off, the IPv6 section is left out even though an IPv6 route has been saved.
  gSettings.ipv6Support = 0;
  const std::string withoutIpv6 = summary();
  EXPECT_EQ(withoutIpv6.find("IPv6 network"), std::string::npos) << withoutIpv6;
  gSettings.ipv6Support = 1;
  EXPECT_EQ(summary(),
            "Client IP Address: 10.0.0.7\n"
            "Client IPv6 Address: 2001:db8::7\n"
            "You now have access to the following 1 remote network:\n"
            "    10.1.0.0/255.255.0.0\n"
            "You now have access to the following 1 remote IPv6 network:\n"
            "    2001:db8:1::/48\n"
            "Corvantis connected successfully. Type \"Ctrl-c\" to disconnect...\n");
}

TEST_F(ConnectionDisplayTest, RunsTheDefinedScriptOrTheFilesDownloadedForTheSlot) {
  TempDir tmp;
  // Slot 0: a script definition with arguments and a directory.
  const std::string definedMarker = tmp.file("defined");
  tmp.write("mark.sh", "#!/bin/sh\necho \"$1\" > '" + definedMarker + "'\n");
  chmod(tmp.file("mark.sh").c_str(), 0755);
  // The path is relative, and mark.sh exists only in tmp, so the marker appearing shows that the
  // script was found through scriptDir.
  strcpy(gSettings.scripts[0].scriptPath, "./mark.sh");
  strcpy(gSettings.scripts[0].scriptArgs, "first-arg");
  // At most size-1 bytes are copied, so the field's last byte is left as it was and never
  // overwritten.
  strncpy(gSettings.scripts[0].scriptDir, tmp.path().c_str(), sizeof gSettings.scripts[0].scriptDir - 1);

  // Slot 1: no definition; its download directory holds one script and one subdirectory.
  ASSERT_TRUE(ensurePrivateScriptDir(kPostScriptRoot));
  const std::string slotDir = postScriptDir(1);
  ASSERT_TRUE(ensurePrivateScriptDir(slotDir.c_str()));
  // The subdirectory next to post.sh must not stop the downloaded script from running.
  std::filesystem::create_directory(slotDir + "/subdir");
  const std::string downloadedMarker = tmp.file("downloaded");
  {
    // The scope closes the stream, so the script is complete on disk before chmod and before it
    // runs.
    std::ofstream(slotDir + "/post.sh") << "#!/bin/sh\ntouch '" << downloadedMarker << "'\n";
  }
  chmod((slotDir + "/post.sh").c_str(), 0755);

  summary();
  ASSERT_TRUE(appears(definedMarker));
  EXPECT_TRUE(appears(downloadedMarker));
  // The shell creates the marker at the redirection, before echo has written to it, so the test
  // waits for the newline before reading the content.
  EXPECT_TRUE(cvtest::waitUntil([&] { return readFile(definedMarker).ends_with('\n'); }));
  EXPECT_EQ(readFile(definedMarker), "first-arg\n");
}

TEST(LocalAddresses, OnlyInterfacesThatAreUpContribute) {
  // Outside the namespace, the host's own interfaces would make the expected list wrong.
  if (!isolated()) GTEST_SKIP() << "needs the private network namespace of isolate.sh";
  // The test's namespace has only the loopback interface.
  char* up = getAllEthAddress();
  ASSERT_NE(up, nullptr);
  const std::string addresses = up;
  free(up);
  const bool hasIpv6 = std::filesystem::exists("/proc/net/if_inet6") && !readFile("/proc/net/if_inet6").empty();
  // Each address ends with ";", and ::1 is listed only when the kernel reports IPv6 addresses.
  EXPECT_EQ(addresses, hasIpv6 ? "127.0.0.1;::1;" : "127.0.0.1;");

  // With loopback down no interface is up and the result is null; loopback is brought back up for
  // the tests that follow.
  ASSERT_EQ(shell("/sbin/ip link set lo down").exitCode, 0);
  char* down = getAllEthAddress();
  EXPECT_EQ(down, nullptr) << down;
  free(down);
  ASSERT_EQ(shell("/sbin/ip link set lo up").exitCode, 0);
}

}  // namespace
