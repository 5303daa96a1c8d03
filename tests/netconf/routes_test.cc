/*
 * Tests the IPv4 and IPv6 route tables, the route command texts and real route installation,
 * checking the kernel's routing table and the cleanup scripts written for pppd's ip-down hook. The
 * table tests fill the global gRoute and gRoute6 arrays through the save functions and read them
 * back. The command tests call buildRouteCommands directly. The install tests run once for
 * net-tools and once for iproute2: SetUp builds two veth pairs and a default route, the test calls
 * update_sslvpn_route or update_sslvpn_route6, then runs the generated script with pppd-style
 * arguments and checks the host is back as before.
 */
#include "core/netconf/routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/client/settings.h"
#include "core/netconf/route_commands.h"
#include "tests/support/netns.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace {

// Fixed paths where the code under test writes its cleanup scripts; the tests read them back and
// run them, and each script deletes itself as its last line.
constexpr const char* kScript4 = "/etc/ppp/sslvpnroutecleanup";
constexpr const char* kScript6 = "/etc/ppp/sslvpnroute6cleanup";

// The head of the IPv4 cleanup script as pppd's ip-down hook must find it.
constexpr const char* kHead4 =
    "#!/bin/sh\n"
    "[ \"$6\" = \"corvantis\" ] || exit\n"
    "date                >  /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "echo \"\\$0 = $0\"     >> /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "echo \"\\$1 = $1\"     >> /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "echo \"\\$2 = $2\"     >> /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "echo \"\\$3 = $3\"     >> /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "echo \"\\$4 = $4\"     >> /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "echo \"\\$5 = $5\"     >> /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "echo \"\\$6 = $6\"     >> /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "echo                >> /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "echo \"Environment:\" >> /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "env                 >> /etc/ppp/peers/sslvpncleanupparams.diag\n"
    "chmod 644 /etc/ppp/peers/sslvpncleanupparams.diag\n";
// Lines after the removal commands: the client's cleanup call, emptying the client IP file and
// self-removal. Expected scripts are built as head, removal lines, tail, so head plus tail alone
// means no host route was added.
constexpr const char* kTail4 =
    "/usr/sbin/corvantis -c\n"
    "echo > /etc/ppp/sslvpn.clientip\n"
    "rm -f /etc/ppp/sslvpnroutecleanup\n";

// pppd's ip-down arguments in order: interface, tty, speed, local address, remote address and
// ipparam. The script head exits unless the sixth is the expected ipparam.
const std::vector<std::string> kHookArgs = {"cvppp0",        "/dev/ttyS0",    "38400",
                                            "192.168.100.2", "192.168.100.1", "corvantis"};

// Formats table slot i as "destination/netmask" so one comparison checks both fields; i should be
// below gRouteCount.
std::string entry(int i) { return std::string(gRoute[i].destination) + "/" + gRoute[i].netmask; }

// True if anything exists at path, whatever its type.
bool exists(const char* path) { return access(path, F_OK) == 0; }

// ---------------------------------------------------------------------------------------------
// The tables

class RouteTableTest : public ::testing::Test {
 protected:
  // The tables are process-wide globals, so each test starts from empty ones.
  void SetUp() override { clear_sslvpn_routes(); }
};

// One save_sslvpn_route input and its expected outcome. Together the cases show that validation
// checks shape, not value.
struct SaveCase {
  const char* name;
  const char* destination;
  const char* netmask;
  const char* stored;  // "destination/netmask" as kept, or null when refused
};
// The "long parts" case is a 16-character destination; keeping 15 drops the final "1", leaving
// "1234.1234.1234.". "default" skips the netmask check, while a normal destination needs digits
// with exactly three dots and no other characters.
constexpr SaveCase kSaveCases[] = {
    {"network", "10.1.0.0", "255.255.0.0", "10.1.0.0/255.255.0.0"},
    {"octets are not range-checked", "999.1.1.1", "255.255.255.0", "999.1.1.1/255.255.255.0"},
    {"default takes any netmask", "default", "anything at all", "default/anything at all"},
    {"long parts are cut to 15", "1234.1234.1234.1", "255.255.255.255", "1234.1234.1234./255.255.255.255"},
    {"two dots", "10.1.0", "255.255.0.0", nullptr},
    {"prefix length", "10.1.0.0/16", "255.255.0.0", nullptr},
    {"letters", "a.b.c.d", "255.255.0.0", nullptr},
    {"empty destination", "", "255.0.0.0", nullptr},
    {"empty netmask", "10.0.0.0", "", nullptr},
    {"netmask with four dots", "10.0.0.0", "255.0.0.0.0", nullptr},
    {"shell text in the destination", "10.0.0.0;touch", "255.0.0.0", nullptr},
    {"command substitution in the netmask", "10.0.0.0", "$(reboot)", nullptr},
};

// Clearing per case makes a count of 1 or 0 refer to this case alone; a refused route prints its
// raw parts and is not stored.
TEST_F(RouteTableTest, SaveValidatesEachRoute) {
  for (const auto& c : kSaveCases) {
    SCOPED_TRACE(c.name);
    clear_sslvpn_routes();
    testing::internal::CaptureStdout();
    save_sslvpn_route(c.destination, c.netmask);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.stored) {
      ASSERT_EQ(gRouteCount, 1);
      EXPECT_EQ(entry(0), c.stored);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(gRouteCount, 0);
      EXPECT_EQ(out, std::string("Refusing to install invalid route: ") + c.destination + "/" + c.netmask + "\n");
    }
  }
}

// A null part is printed as <NULL> instead of being dereferenced; each refusal prints its own line
// and neither is stored.
TEST_F(RouteTableTest, NullPartsAreRefused) {
  testing::internal::CaptureStdout();
  save_sslvpn_route(nullptr, "255.0.0.0");
  save_sslvpn_route("10.0.0.0", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Refusing to install invalid route: <NULL>/255.0.0.0\n"
            "Refusing to install invalid route: 10.0.0.0/<NULL>\n");
  EXPECT_EQ(gRouteCount, 0);
}

TEST_F(RouteTableTest, RouteTableHoldsThreeHundredInOrder) {
  testing::internal::CaptureStdout();
  for (int i = 0; i < 301; ++i) {
    const std::string destination = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    save_sslvpn_route(destination.c_str(), "255.255.255.255");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Reached max route entry count (300), not all remote networks are installed\n");
  EXPECT_EQ(gRouteCount, 300);
  EXPECT_EQ(entry(0), "10.0.0.0/255.255.255.255");
  EXPECT_EQ(entry(299), "10.0.1.43/255.255.255.255");
}

// A 309-character text is cut to its first 255 characters in slot 0. Slots 1 to 299 then take i =
// 1 to 299, and i = 300 is refused, so slot 299 holds "fd00:299::/64".
TEST_F(RouteTableTest, Route6TableHoldsThreeHundredCutTo255) {
  const std::string longText = "fd00::/64" + std::string(300, 'x');
  save_sslvpn_route6(longText.c_str());
  EXPECT_EQ(std::string(gRoute6[0]), longText.substr(0, 255));
  testing::internal::CaptureStdout();
  for (int i = 1; i < 301; ++i) save_sslvpn_route6(("fd00:" + std::to_string(i) + "::/64").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Reached max customer route entry count: 300, not all remote networks are installed\n");
  EXPECT_EQ(gRoute6Count, 300);
  EXPECT_STREQ(gRoute6[299], "fd00:299::/64");
}

// Checks every byte of both tables and the gateway buffer, not only the counters.
TEST_F(RouteTableTest, ClearZeroesEverything) {
  save_sslvpn_route("10.0.0.0", "255.0.0.0");
  save_sslvpn_route6("fd00::/8");
  strcpy(gDefaultGatewayIp, "192.168.1.1");
  clear_sslvpn_routes();
  EXPECT_EQ(gRouteCount, 0);
  EXPECT_EQ(gRoute6Count, 0);
  // Compares a raw byte range against zero regardless of the element type behind it.
  const auto allZero = [](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
  };
  EXPECT_TRUE(allZero(gRoute, sizeof gRoute));
  EXPECT_TRUE(allZero(gRoute6, sizeof gRoute6));
  EXPECT_TRUE(allZero(gDefaultGatewayIp, sizeof gDefaultGatewayIp));
}

// One line for save_sslvpn_route_text, the entry expected in slot 0 and the exact stdout.
struct TextCase {
  const char* name;
  const char* text;
  const char* stored;  // null: nothing added
  const char* out;
};
constexpr TextCase kTextCases[] = {
    {"destination and netmask", "10.0.0.0/255.0.0.0", "10.0.0.0/255.0.0.0", ""},
    {"trailing text is not read", "10.0.0.0/255.0.0.0;touch /tmp/x", "10.0.0.0/255.0.0.0", ""},
    {"destination alone", "10.0.0.0", nullptr, ""},
    {"begins with a letter", "x10.0.0.0/255.0.0.0", nullptr, ""},
    {"a prefix length is read but refused", "10.0.0.0/8", nullptr, "Refusing to install invalid route: 10.0.0.0/8\n"},
};

TEST_F(RouteTableTest, SaveRouteText) {
  for (const auto& c : kTextCases) {
    SCOPED_TRACE(c.name);
    clear_sslvpn_routes();
    testing::internal::CaptureStdout();
    save_sslvpn_route_text(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    ASSERT_EQ(gRouteCount, c.stored ? 1 : 0);
    if (c.stored) {
      EXPECT_EQ(entry(0), c.stored);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Command texts

struct CommandCase {
  // Inputs to buildRouteCommands and the exact add and remove texts expected; netTools picks the
  // /sbin/route form, otherwise /sbin/ip route.
  const char* name;
  const char* destination;
  const char* netmask;
  const char* gateway;
  const char* device;
  int kind;
  bool netTools;
  const char* add;
  const char* remove;
};
constexpr CommandCase kCommandCases[] = {
    {"net, net-tools", "10.0.0.0", "255.0.0.0", "192.168.100.2", "ppp0", ROUTE_NET, true,
     "/sbin/route add -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.100.2 dev ppp0",
     "/sbin/route delete -net 10.0.0.0 netmask 255.0.0.0 gw 192.168.100.2 dev ppp0"},
    {"net, iproute2", "10.0.0.0", "255.0.0.0", "192.168.100.2", "ppp0", ROUTE_NET, false,
     "/sbin/ip route add 10.0.0.0/8 via 192.168.100.2 dev ppp0",
     "/sbin/ip route del 10.0.0.0/8 via 192.168.100.2 dev ppp0"},
    {"host without gateway keeps its blanks", "10.0.0.1", nullptr, nullptr, "eth0", ROUTE_HOST, true,
     "/sbin/route add -host 10.0.0.1  dev eth0", "/sbin/route delete -host 10.0.0.1  dev eth0"},
    {"host, iproute2", "10.0.0.1", nullptr, "10.0.0.254", "eth0", ROUTE_HOST, false,
     "/sbin/ip route add 10.0.0.1 via 10.0.0.254 dev eth0", "/sbin/ip route del 10.0.0.1 via 10.0.0.254 dev eth0"},
    {"auto has no kind argument", "10.0.0.1", "255.0.0.0", "1.2.3.4", "eth0", ROUTE_AUTO, true,
     "/sbin/route add  10.0.0.1  gw 1.2.3.4 dev eth0", "/sbin/route delete  10.0.0.1  gw 1.2.3.4 dev eth0"},
    {"default, net-tools", "default", "0.0.0.0", "1.2.3.4", "ppp0", ROUTE_NET, true,
     "/sbin/route add  default  gw 1.2.3.4 dev ppp0", "/sbin/route delete  default  gw 1.2.3.4 dev ppp0"},
    {"default, iproute2", "default", "0.0.0.0", "1.2.3.4", "ppp0", ROUTE_NET, false,
     "/sbin/ip route add default via 1.2.3.4 dev ppp0", "/sbin/ip route del default via 1.2.3.4 dev ppp0"},
    {"destination with its own length", "10.0.0.0/8", "255.0.0.0", nullptr, "ppp0", ROUTE_NET, true,
     "/sbin/route add  10.0.0.0/8  dev ppp0", "/sbin/route delete  10.0.0.0/8  dev ppp0"},
    {"unknown kind, iproute2", "10.0.0.0", "255.0.0.0", nullptr, "ppp0", 7, false, "/sbin/ip route add '' dev ppp0",
     "/sbin/ip route del '' dev ppp0"},
    {"hostile values stay single words", "10.0.0.0", "255.0.0.0 ;id", "1.2.3.4; touch /tmp/x", "$(reboot)", ROUTE_NET,
     true, "/sbin/route add -net 10.0.0.0 netmask '255.0.0.0 ;id' gw '1.2.3.4; touch /tmp/x' dev '$(reboot)'",
     "/sbin/route delete -net 10.0.0.0 netmask '255.0.0.0 ;id' gw '1.2.3.4; touch /tmp/x' dev '$(reboot)'"},
    {"quote inside a value", "10.0.0.1", nullptr, "a'b", "%s", ROUTE_HOST, false,
     "/sbin/ip route add 10.0.0.1 via 'a'\\''b' dev '%s'", "/sbin/ip route del 10.0.0.1 via 'a'\\''b' dev '%s'"},
};

// Besides the texts, every case must also fit the command length limit.
TEST(RouteCommands, Texts) {
  for (const auto& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    const RouteCommands cmds = buildRouteCommands(c.destination, c.netmask, c.gateway, c.device, c.kind, c.netTools);
    EXPECT_EQ(cmds.add, c.add);
    EXPECT_EQ(cmds.remove, c.remove);
    EXPECT_TRUE(cmds.fits());
  }
}

// A 240-character device makes the command too long. fits() is false and write_sslvpn_route
// returns 0 without writing a truncated line, so the cleanup file stays empty.
TEST(RouteCommands, OverlongCommandIsNotRunOrCut) {
  const std::string device(240, 'd');
  EXPECT_FALSE(buildRouteCommands("10.0.0.0", "255.0.0.0", "1.2.3.4", device.c_str(), ROUTE_NET, true).fits());
  TempDir dir;
  FILE* f = fopen(dir.file("down").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(write_sslvpn_route("10.0.0.0", "255.0.0.0", "1.2.3.4", device.c_str(), ROUTE_NET, false, f), 0);
  fclose(f);
  EXPECT_EQ(readFile(dir.file("down")), "");
}

// With no cleanup file to record the removal in, write_sslvpn_route returns 0, the same result as
// a failure.
TEST(RouteCommands, NoCleanupFileNoRoute) {
  EXPECT_EQ(write_sslvpn_route("10.0.0.0", "255.0.0.0", "1.2.3.4", "ppp0", ROUTE_NET, false, nullptr), 0);
}

// ---------------------------------------------------------------------------------------------
// Installation, checked against the routes the kernel holds.
//
// cvppp0 stands in for the PPP interface (client 192.168.100.2, peer 192.168.100.1); cvlan0 is the
// host's own network (192.168.50.5/24, default gateway 192.168.50.1); the appliance is
// 203.0.113.7. /usr/sbin is shadowed so that the cleanup script's "corvantis -c" reaches a stand-in
// that records its call and, for the iproute2 form, "/sbin/route" is gone.

constexpr const char* kStandIn = "#!/bin/sh\necho \"$@\" >> /tmp/corvantis.calls\n";

// Parameterized on the tool form, where true means net-tools. Every test here changes interfaces,
// routes and files under /etc and /usr/sbin.
class RouteInstallTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Refuses to run outside the isolated environment, since the tests add interfaces, change
    // routes and write /etc/ppp.
    ASSERT_TRUE(isolated()) << "these tests change routes; run them through tests/isolate.sh";
    initGlobalSettings();
    clear_sslvpn_routes();
    ppp_ = std::make_unique<VethPair>("cvppp0", "cvppp1");
    lan_ = std::make_unique<VethPair>("cvlan0", "cvlan1");
    ASSERT_TRUE(ppp_->ok() && lan_->ok());
    ASSERT_EQ(shell("/sbin/ip addr add 192.168.100.2 peer 192.168.100.1 dev cvppp0 && "
                    "/sbin/ip addr add 192.168.50.5/24 dev cvlan0 && "
                    "/sbin/ip route add default via 192.168.50.1 dev cvlan0")
                  .exitCode,
              0);
    // For the iproute2 form "route" is hidden, so any /sbin/route call in that form fails. The
    // added executable records its arguments so the script's cleanup call can be checked.
    sbin_ = std::make_unique<ShadowDir>("/usr/sbin",
                                        netTools() ? std::vector<std::string>{} : std::vector<std::string>{"route"});
    ASSERT_TRUE(sbin_->ok());
    ASSERT_TRUE(sbin_->addExecutable("corvantis", kStandIn));
    // Confirms /sbin/route is present exactly when the parameter asks for net-tools, so each
    // instance really uses its own form.
    ASSERT_EQ(access("/sbin/route", R_OK) == 0, netTools());
    // update_sslvpn_route reads the appliance and client addresses from gSettings.
    strcpy(gSettings.sslvpnIp, "203.0.113.7");
    strcpy(gSettings.clientIp, "192.168.100.2");
  }

  bool netTools() const { return GetParam(); }
  // The removal line for a host route, in the tool form under test.
  std::string hostRemoval(const std::string& dst, const std::string& gw, const std::string& dev) const {
    const std::string via = gw.empty() ? "" : "gw " + gw + " ";
    if (netTools()) return "/sbin/route delete -host " + dst + "  " + via + "dev " + dev + "\n";
    return "/sbin/ip route del " + dst + (gw.empty() ? "" : " via " + gw) + " dev " + dev + "\n";
  }
  // Runs a cleanup script the way the hook would, by default with the matching ipparam.
  static RunResult runCleanup(const char* script, std::vector<std::string> args = kHookArgs,
                              const RunOptions& options = {}) {
    return runBinary(script, args, options);
  }

  std::unique_ptr<VethPair> ppp_;
  std::unique_ptr<VethPair> lan_;
  std::unique_ptr<ShadowDir> sbin_;
};

// Names the two instances NetTools and Iproute2, so every TEST_P runs in both tool forms.
std::string toolFormName(const ::testing::TestParamInfo<bool>& form) { return form.param ? "NetTools" : "Iproute2"; }
INSTANTIATE_TEST_SUITE_P(ToolForms, RouteInstallTest, ::testing::Values(true, false), toolFormName);

// Remote routes go via the client address on cvppp0. The appliance gets a host route through the
// LAN default gateway, the gateway gets a host route of its own, and its address is kept in
// gDefaultGatewayIp.
TEST_P(RouteInstallTest, RemoteRoutesAndApplianceHostRoutes) {
  save_sslvpn_route("10.0.0.0", "255.0.0.0");
  save_sslvpn_route("172.16.0.0", "255.240.0.0");
  update_sslvpn_route("cvppp0");

  auto routes = ipLines("route show");
  EXPECT_TRUE(hasLineStarting(routes, "10.0.0.0/8 via 192.168.100.2 dev cvppp0"));
  EXPECT_TRUE(hasLineStarting(routes, "172.16.0.0/12 via 192.168.100.2 dev cvppp0"));
  EXPECT_TRUE(hasLineStarting(routes, "203.0.113.7 via 192.168.50.1 dev cvlan0"));
  EXPECT_TRUE(hasLineStarting(routes, "192.168.50.1 dev cvlan0"));
  EXPECT_STREQ(gDefaultGatewayIp, "192.168.50.1");
  EXPECT_STREQ(gSettings.sslvpnIp, "203.0.113.7");

  // Remote routes vanish with the interface; only the host routes get removal lines.
  EXPECT_EQ(readFile(kScript4), std::string(kHead4) + hostRemoval("203.0.113.7", "192.168.50.1", "cvlan0") +
                                    hostRemoval("192.168.50.1", "", "cvlan0") + kTail4);
  struct stat st;
  ASSERT_EQ(stat(kScript4, &st), 0);
  // The script must be executable by its owner and readable by all: mode 0744 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0744u);

  // Another link's ip-down run leaves everything alone.
  std::vector<std::string> otherLink = kHookArgs;
  // Another link's ipparam makes the head exit at once, so the script and the appliance route both
  // stay.
  otherLink[5] = "otherparam";
  (void)runCleanup(kScript4, otherLink);
  EXPECT_TRUE(exists(kScript4));
  EXPECT_TRUE(hasLineStarting(ipLines("route show"), "203.0.113.7 via"));

  // A matching run removes both host routes and the script itself, empties the client IP file,
  // calls the client with -c and writes the diagnostics file. The remote route remains only
  // because cvppp0 is still up here.
  const RunResult run = runCleanup(kScript4);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  routes = ipLines("route show");
  EXPECT_FALSE(hasLineStarting(routes, "203.0.113.7"));
  EXPECT_FALSE(hasLineStarting(routes, "192.168.50.1 "));
  EXPECT_TRUE(hasLineStarting(routes, "10.0.0.0/8 via 192.168.100.2 dev cvppp0"));
  EXPECT_FALSE(exists(kScript4));
  EXPECT_EQ(readFile("/etc/ppp/sslvpn.clientip"), "\n");
  EXPECT_EQ(readFile("/tmp/corvantis.calls"), "-c\n");
  EXPECT_NE(readFile("/etc/ppp/peers/sslvpncleanupparams.diag").find("$6 = corvantis\n"), std::string::npos);
}

// When a route to the appliance already exists, nothing is added for it. There are no removal
// lines, no gateway is recorded and no gateway host route appears.
TEST_P(RouteInstallTest, ExistingApplianceRouteIsKept) {
  ASSERT_EQ(shell("/sbin/ip route add 203.0.113.7 via 192.168.50.1 dev cvlan0").exitCode, 0);
  update_sslvpn_route("cvppp0");
  EXPECT_EQ(readFile(kScript4), std::string(kHead4) + kTail4);
  EXPECT_STREQ(gDefaultGatewayIp, "");
  EXPECT_FALSE(hasLineStarting(ipLines("route show"), "192.168.50.1 "));
}

// Only a route for the appliance's own address counts, not one whose address merely begins with
// it, nor one where a dot stands for another character.
TEST_P(RouteInstallTest, RoutesToOtherAddressesAreNoApplianceRoute) {
  // Each route only resembles the appliance address: a longer address, a covering /24 and one that
  // differs in the "0" position. None may count, so the appliance host route is still added.
  ASSERT_EQ(shell("/sbin/ip route add 203.0.113.70 via 192.168.50.1 dev cvlan0 && "
                  "/sbin/ip route add 203.0.113.0/24 via 192.168.50.1 dev cvlan0 && "
                  "/sbin/ip route add 203.10.113.7 via 192.168.50.1 dev cvlan0")
                .exitCode,
            0);
  strcpy(gSettings.sslvpnIp, "203.0.113.7");
  update_sslvpn_route("cvppp0");
  EXPECT_TRUE(hasLineStarting(ipLines("route show"), "203.0.113.7 via 192.168.50.1 dev cvlan0"));
  EXPECT_STREQ(gDefaultGatewayIp, "192.168.50.1");
}

TEST_P(RouteInstallTest, DirectlyConnectedApplianceUsesTheSourceAddress) {
  strcpy(gSettings.sslvpnIp, "192.168.50.9");
  update_sslvpn_route("cvppp0");
  const auto routes = ipLines("route show");
  EXPECT_TRUE(hasLineStarting(routes, "192.168.50.9 via 192.168.50.5 dev cvlan0"));
  EXPECT_TRUE(hasLineStarting(routes, "192.168.50.5 dev cvlan0"));
  EXPECT_STREQ(gDefaultGatewayIp, "192.168.50.5");
  EXPECT_EQ(readFile(kScript4), std::string(kHead4) + hostRemoval("192.168.50.9", "192.168.50.5", "cvlan0") +
                                    hostRemoval("192.168.50.5", "", "cvlan0") + kTail4);
}

// Tunnel-all, judged by where packets would go: everything through the tunnel but the path to the
// appliance, and all of it back as before once the tunnel interface goes down.
TEST_P(RouteInstallTest, TunnelAllSendsEverythingButTheAppliancePathIntoTheTunnel) {
  // A loopback route in the main table shows that tunnel-all leaves loopback out of the routes it
  // copies.
  ASSERT_EQ(shell("/sbin/ip route add 127.0.0.0/8 dev lo").exitCode, 0);
  gSettings.tunnelAllMode = 1;
  save_sslvpn_route("10.0.0.0", "255.0.0.0");
  update_sslvpn_route("cvppp0");

  ASSERT_GE(gRouteCount, 3);
  EXPECT_EQ(entry(0), "10.0.0.0/255.0.0.0");
  EXPECT_EQ(entry(1), "0.0.0.0/128.0.0.0");
  EXPECT_EQ(entry(2), "128.0.0.0/128.0.0.0");
  // The host's own routes, less loopback, the appliance, its gateway and the default route (which
  // the two halves cover).
  std::vector<std::string> existing;
  // The copied routes follow the kernel's listing, so they are sorted before comparing. Only the
  // peer host route and the LAN /24 remain once loopback, the appliance, its gateway and the
  // default route are excluded.
  for (int i = 3; i < gRouteCount; ++i) existing.push_back(entry(i));
  std::sort(existing.begin(), existing.end());
  EXPECT_EQ(existing, (std::vector<std::string>{"192.168.100.1/255.255.255.255", "192.168.50.0/255.255.255.0"}));

  const auto via = [](const std::string& address) { return shell("/sbin/ip route get " + address).out; };
  for (const char* outside : {"8.8.8.8", "198.51.100.1", "130.0.0.1", "10.1.2.3", "192.168.50.77"}) {
    SCOPED_TRACE(outside);
    EXPECT_NE(via(outside).find(" dev cvppp0 "), std::string::npos) << via(outside);
  }
  EXPECT_NE(via("203.0.113.7").find("via 192.168.50.1 dev cvlan0"), std::string::npos) << via("203.0.113.7");
  EXPECT_NE(via("192.168.50.1").find("dev cvlan0"), std::string::npos) << via("192.168.50.1");
  // The host's own default route is untouched.
  EXPECT_TRUE(hasLineStarting(ipLines("route show"), "default via 192.168.50.1 dev cvlan0"));
  EXPECT_EQ(readFile(kScript4), std::string(kHead4) + hostRemoval("203.0.113.7", "192.168.50.1", "cvlan0") +
                                    hostRemoval("192.168.50.1", "", "cvlan0") + kTail4);

  // pppd takes the interface down before it runs ip-down.
  ASSERT_EQ(shell("/sbin/ip link set cvppp0 down").exitCode, 0);
  EXPECT_EQ(runCleanup(kScript4).exitCode, 0);
  EXPECT_NE(via("8.8.8.8").find("via 192.168.50.1 dev cvlan0"), std::string::npos) << via("8.8.8.8");
  EXPECT_NE(via("192.168.50.77").find("dev cvlan0"), std::string::npos) << via("192.168.50.77");
  const auto routes = ipLines("route show");
  EXPECT_FALSE(hasLineStarting(routes, "203.0.113.7"));
  EXPECT_FALSE(hasLineStarting(routes, "192.168.50.1 "));
  EXPECT_TRUE(hasLineStarting(routes, "default via 192.168.50.1 dev cvlan0"));
}

TEST_P(RouteInstallTest, HostileValuesRunNothing) {
  // Appliance input that reaches the shell: the appliance address and routes from the hand-off
  // file, a "default" route with a free-form netmask, IPv6 route texts.
  strcpy(gSettings.sslvpnIp, "$(touch /tmp/a)");
  save_sslvpn_route("default", "`touch /tmp/b`");
  save_sslvpn_route6("fd00::/64;touch /tmp/c");
  strcpy(gSettings.clientIpv6Addr, "fd00::1 $(touch");
  testing::internal::CaptureStdout();
  update_sslvpn_route("cvppp0");
  update_sslvpn_route6("cvppp0'; touch /tmp/d; '");
  // The only message is the failure to find an existing route to the appliance address; the other
  // values reach the shell only as quoted words.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error determining existing route to SSL VPN\n");

  FILE* script = fopen(kScript4, "a");
  ASSERT_NE(script, nullptr);
  // A host route with a shell-laden gateway returns 1, and its removal line is appended to the
  // IPv4 script with the gateway quoted as one word.
  EXPECT_EQ(write_sslvpn_route("10.9.9.9", nullptr, "1.2.3.4;touch /tmp/e", "cvlan0", ROUTE_HOST, false, script), 1);
  fclose(script);
  const std::string text = readFile(kScript4);
  EXPECT_NE(text.find(netTools() ? "/sbin/route delete -host 10.9.9.9  gw '1.2.3.4;touch /tmp/e' dev cvlan0\n"
                                 : "/sbin/ip route del 10.9.9.9 via '1.2.3.4;touch /tmp/e' dev cvlan0\n"),
            std::string::npos);
  // The whole IPv6 address text, with /128 appended, stays one quoted word; $1 stays unquoted so
  // the hook's interface argument is expanded.
  EXPECT_NE(readFile(kScript6).find("/sbin/ip -6 addr del 'fd00::1 $(touch/128' dev $1\n"), std::string::npos);

  // The appended removal line fails, as it should; what matters is that nothing else ran.
  EXPECT_TRUE(runCleanup(kScript4).exited());
  // The script still reaches its self-removal despite the failing line, and no marker file exists,
  // so no injected command ran.
  EXPECT_FALSE(exists(kScript4));
  for (const char* marker : {"/tmp/a", "/tmp/b", "/tmp/c", "/tmp/d", "/tmp/e"}) {
    SCOPED_TRACE(marker);
    EXPECT_FALSE(exists(marker));
  }
  EXPECT_FALSE(hasLineStarting(ipLines("route show"), "10.9.9.9"));
}

// With /etc/ppp read-only, neither update can write its script. Both print the failure and add no
// route, address or appliance route, so nothing exists that no script could remove.
TEST_P(RouteInstallTest, UnwritableScriptInstallsNothing) {
  ReadOnlyDir readOnly("/etc/ppp");
  ASSERT_TRUE(readOnly.ok());
  save_sslvpn_route("10.0.0.0", "255.0.0.0");
  save_sslvpn_route6("fd00:2::/64");
  testing::internal::CaptureStdout();
  update_sslvpn_route("cvppp0");
  update_sslvpn_route6("cvppp0");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "can't write to script file: /etc/ppp/sslvpnroutecleanup\n"
            "can't write to script file: /etc/ppp/sslvpnroute6cleanup\n");
  EXPECT_FALSE(hasLineStarting(ipLines("route show"), "10.0.0.0/8"));
  EXPECT_FALSE(hasLineStarting(ipLines("route show"), "203.0.113.7"));
  EXPECT_FALSE(hasLineStarting(ipLines("-6 route show"), "fd00:2::/64"));
}

// ---------------------------------------------------------------------------------------------
// IPv6

std::string head6() { return cleanupScriptHead("=", "/etc/ppp/peers/sslvpncleanupparams6.diag"); }

// A default via cvppp0 is added first to mirror pppd. Outside tunnel-all the update removes it,
// adds the client address as /128 and puts each saved route on the interface.
TEST_P(RouteInstallTest, Ipv6AddressAndRoutes) {
  ASSERT_EQ(shell("/sbin/ip -6 route add ::/0 dev cvppp0").exitCode, 0);
  strcpy(gSettings.clientIpv6Addr, "fd00:1::2");
  save_sslvpn_route6("fd00:2::/64");
  save_sslvpn_route6("fd00:3::/48");
  update_sslvpn_route6("cvppp0");

  EXPECT_NE(shell("/sbin/ip -6 addr show dev cvppp0").out.find("inet6 fd00:1::2/128"), std::string::npos);
  const auto routes = ipLines("-6 route show");
  EXPECT_TRUE(hasLineStarting(routes, "fd00:2::/64 dev cvppp0"));
  EXPECT_TRUE(hasLineStarting(routes, "fd00:3::/48 dev cvppp0"));
  EXPECT_FALSE(hasLineStarting(routes, "default dev cvppp0"));  // not tunnel-all: pppd's default goes
  EXPECT_EQ(readFile(kScript6), head6() +
                                    "/sbin/ip -6 addr del fd00:1::2/128 dev $1\n"
                                    "rm -f /etc/sysconfig/network-scripts/ifcfg-$1\n"
                                    "rm -f /etc/ppp/sslvpnroute6cleanup\n");

  // rm is a stand-in that keeps the script away from the machine's own /etc.
  TempDir bin;
  // The rm wrapper logs its arguments and skips removals under /etc/sysconfig; PATH puts it first
  // so the script's bare "rm" finds it, and the log shows $1 expanded to cvppp0.
  bin.write("rm",
            "#!/bin/sh\necho \"$@\" >> /tmp/rm.calls\n"
            "case \"$*\" in *\" /etc/sysconfig/\"*) exit 0;; esac\nexec /bin/rm \"$@\"\n");
  ASSERT_EQ(chmod(bin.file("rm").c_str(), 0755), 0);
  RunOptions options;
  options.env = {{"PATH", bin.path() + ":/usr/bin:/bin"}};
  const RunResult run = runCleanup(kScript6, kHookArgs, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(shell("/sbin/ip -6 addr show dev cvppp0").out.find("fd00:1::2"), std::string::npos);
  EXPECT_FALSE(exists(kScript6));
  EXPECT_EQ(readFile("/tmp/rm.calls"),
            "-f /etc/sysconfig/network-scripts/ifcfg-cvppp0\n-f /etc/ppp/sslvpnroute6cleanup\n");
}

// On a host with an IPv6 default route of its own, which stays.
TEST_P(RouteInstallTest, Ipv6TunnelAllSendsEverythingIntoTheTunnel) {
  // nodad makes the address usable at once so the default route via 2001:db8:50::1 can be added
  // right away.
  ASSERT_EQ(shell("/sbin/ip -6 addr add 2001:db8:50::5/64 dev cvlan0 nodad && "
                  "/sbin/ip -6 route add default via 2001:db8:50::1 dev cvlan0")
                .exitCode,
            0);
  gSettings.tunnelAllMode = 1;
  save_sslvpn_route6("fd00:2::/64");
  update_sslvpn_route6("cvppp0");
  // The saved route comes first, then ::/1 and 8000::/1, which cover all addresses and beat the
  // default by prefix length while the host's default stays.
  ASSERT_EQ(gRoute6Count, 3);
  EXPECT_STREQ(gRoute6[1], "::/1");
  EXPECT_STREQ(gRoute6[2], "8000::/1");
  const auto routes = ipLines("-6 route show");
  EXPECT_TRUE(hasLineStarting(routes, "fd00:2::/64 dev cvppp0"));
  EXPECT_TRUE(hasLineStarting(routes, "default via 2001:db8:50::1 dev cvlan0"));
  for (const char* outside : {"2001:4860::1", "fc00::1", "2001:db8:99::1"}) {
    SCOPED_TRACE(outside);
    const std::string via = shell(std::string("/sbin/ip -6 route get ") + outside).out;
    EXPECT_NE(via.find(" dev cvppp0 "), std::string::npos) << via;
  }
  // With no client IPv6 address set, the script holds only its head and self-removal: no address
  // removal and no ifcfg line.
  EXPECT_EQ(readFile(kScript6), head6() + "rm -f /etc/ppp/sslvpnroute6cleanup\n");
}

}  // namespace
