// The whole link-up and link-down as pppd runs them, inside the test's own namespaces: this test
// process plays the client (the parameter step writes the hand-off file, the pid file names us),
// the stand-in pppd brings up ppp0 and runs /etc/ppp/ip-up, whose hook runs the route script and
// "corvantis -n"; stopping the stand-in runs ip-down, the cleanup script and "corvantis -c". What
// is checked is what the kernel and /etc/resolv.conf hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/client/settings.h"
#include "core/netconf/handoff_file.h"
#include "core/netconf/routes.h"
#include "core/session/session_params.h"
#include "tests/support/hook_chain.h"
#include "tests/support/netns.h"
#include "tests/support/resolved_double.h"
#include "tests/support/run_as.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Counts SIGUSR1 deliveries, which the link-up hook sends to the pid in the pid file; it is atomic
// because the handler writes it while the test thread reads it.
std::atomic<int> gLinkUpSignals{0};
void onSigusr1(int) { gLinkUpSignals.fetch_add(1); }

// The host's own resolver file; after every link-down /etc/resolv.conf must hold exactly this text
// again.
constexpr const char* kLocalResolvConf = "nameserver 192.168.1.1\nsearch home.lan\n";
// The appliance's address, which link-up must keep reachable through the LAN gateway with a host
// route so the tunnel's own packets stay outside it.
constexpr const char* kAppliance = "203.0.113.7";

// Alive and not merely a zombie waiting to be reaped.
bool running(pid_t pid) {
  // The command name in parentheses may itself contain ") ", so the state letter is found after
  // the last one; Z (zombie) and X (dead) count as not running, and an unreadable file gives npos
  // and false.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The first line of "ip route get" is the route the kernel would choose for the address.
std::string routeGet(const std::string& address) {
  std::string out = shell("/sbin/ip route get " + address).out;
  return out.substr(0, out.find('\n'));
}

class LinkUpTest : public ::testing::Test {
 protected:
  // The old handler is saved so TearDown can restore it, and the count restarts for every test.
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = onSigusr1;
    sigaction(SIGUSR1, &sa, &oldUsr1_);
    gLinkUpSignals = 0;
    setUpHost(HookChain::Layout::HookLines);
  }
  // A test may call this again to switch layout; each reset() runs before the matching
  // make_unique, so the old veth pair and chain are torn down before their replacements reuse the
  // same names and files.
  void setUpHost(HookChain::Layout layout) {
    ASSERT_TRUE(isolated()) << "these tests change routes and /etc; run them through tests/isolate.sh";
    lan_.reset();
    lan_ = std::make_unique<VethPair>("cvlan0", "cvlan1");
    ASSERT_TRUE(lan_->ok());
    ASSERT_EQ(shell("/sbin/ip addr add 192.168.50.5/24 dev cvlan0 && "
                    "/sbin/ip route add default via 192.168.50.1 dev cvlan0")
                  .exitCode,
              0);
    chain_.reset();
    chain_ = std::make_unique<HookChain>(CV_FAKE_PPPD, layout);
    ASSERT_TRUE(chain_->ok()) << chain_->problem();
    std::ofstream("/etc/resolv.conf") << kLocalResolvConf;
    // The pid file names this process, so the hook's SIGUSR1 reaches onSigusr1.
    std::ofstream("/etc/ppp/corvantis.pid") << getpid() << "\n";
  }
  void TearDown() override {
    sigaction(SIGUSR1, &oldUsr1_, nullptr);
    // The foreign-owner cases leave the hand-off file in place, so it is removed here.
    std::filesystem::remove(kCvSettingsPath);
  }

  // The parameter step: the appliance's answer into the settings, then the hand-off file.
  static void parameterStep(const std::string& body, int dnsMode, bool dnsResolvConf = false) {
    // Settings and session parameters are reset each time so an earlier case's answer cannot carry
    // over; the answer is a response head ending in \r\n\r\n, followed by key = value lines that
    // applySessionParams must accept before the hand-off file is written.
    initGlobalSettings();
    resetSessionParams();
    gSettings.dnsMode = dnsMode;
    gSettings.dnsResolvConf = dnsResolvConf ? 1 : 0;
    strcpy(gSettings.sslvpnIp, kAppliance);
    const std::string answer = "HTTP/1.0 200 OK\r\n\r\nSessionId = 42\n" + body;
    ASSERT_EQ(applySessionParams(answer.c_str(), 0, nullptr, 0), SESSION_PARAMS_OK);
    ASSERT_TRUE(write_cvsettings_file());
  }

  std::unique_ptr<StandInPppd> linkUp() {
    auto pppd = std::make_unique<StandInPppd>(dir_.file("plan" + std::to_string(++links_)),
                                              "ipup=10.9.0.2,10.9.0.1 waitipup wait");
    EXPECT_TRUE(pppd->waitForFact("ip-up exit ")) << pppd->facts();
    return pppd;
  }
  // The signal reaches us a moment after the hook run sent it.
  static bool linkUpSignalled() {
    // Polls up to 100 times at 10 ms, about one second, and stops early once a signal has arrived.
    for (int i = 0; i < 100 && gLinkUpSignals == 0; ++i) std::this_thread::sleep_for(10ms);
    return gLinkUpSignals > 0;
  }

  TempDir dir_;
  int links_ = 0;
  std::unique_ptr<VethPair> lan_;
  std::unique_ptr<HookChain> chain_;
  struct sigaction oldUsr1_ {};
};

TEST_F(LinkUpTest, RoutesAndDnsInEachModeAndTheirRemoval) {
  // The monitor program gets the DNS settings in its environment.
  ASSERT_TRUE(chain_->addProgram("cvMonitor", "#!/bin/sh\nenv | grep '^DNS' | sort > /tmp/monitor.env\n"));
  struct Case {
    const char* name;
    int mode;
    const char* whileUp;
    const char* monitorEnv;
  };
  // Prefer remote puts the tunnel's server first and the tunnel's suffix ahead of home.lan; only
  // remote drops the local server but keeps the host's search domain; only local leaves the file
  // alone and passes no DNS variables to the monitor.
  const Case kCases[] = {
      {"prefer remote", 0, "nameserver 10.0.0.53\nnameserver 192.168.1.1\nsearch corp.example home.lan\n",
       "DNS1=10.0.0.53\nDNSMODE=preferRemote\nDNSSUFFIX0=corp.example\n"},
      {"only remote", 1, "nameserver 10.0.0.53\nsearch corp.example home.lan\n",
       "DNS1=10.0.0.53\nDNSMODE=onlyRemote\nDNSSUFFIX0=corp.example\n"},
      {"only local", 2, kLocalResolvConf, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    gLinkUpSignals = 0;
    // The monitor's control file is removed so that the "0" checked after link-down was written
    // for this case.
    std::filesystem::remove("/run/com.quenzor.corvantis.cvMonitor");
    // The second suffix is the appliance's attempt at running a command as root.
    parameterStep("Route = 10.20.0.0/255.255.0.0\nRoute = 172.16.0.0/255.240.0.0\ndns1 = 10.0.0.53\n"
                  "dnsSuffixes = corp.example\ndnsSuffixes = x.example;touch /tmp/pwned\n",
                  c.mode);
    auto pppd = linkUp();
    EXPECT_NE(pppd->facts().find("ip-up exit 0"), std::string::npos) << pppd->facts();

    EXPECT_TRUE(linkUpSignalled());
    auto routes = ipLines("route show");
    EXPECT_TRUE(hasLineStarting(routes, "10.20.0.0/16 via 10.9.0.2 dev ppp0"));
    EXPECT_TRUE(hasLineStarting(routes, "172.16.0.0/12 via 10.9.0.2 dev ppp0"));
    EXPECT_TRUE(hasLineStarting(routes, "203.0.113.7 via 192.168.50.1 dev cvlan0"));
    EXPECT_NE(routeGet("10.20.1.1").find("dev ppp0"), std::string::npos);
    // An address outside the pushed routes still leaves by the LAN default route.
    EXPECT_NE(routeGet("198.51.100.1").find("via 192.168.50.1 dev cvlan0"), std::string::npos)
        << "split tunnel: the rest stays outside";
    EXPECT_EQ(readFile("/etc/resolv.conf"), c.whileUp);
    EXPECT_EQ(readFile("/etc/ppp/sslvpn.clientip"), "10.9.0.2\n");
    EXPECT_FALSE(std::filesystem::exists(kCvSettingsPath)) << "read and deleted";
    // The second suffix carries a command after a semicolon; no such file shows it never reached a
    // shell, and it also never appears in the search line.
    EXPECT_FALSE(std::filesystem::exists("/tmp/pwned"));
    EXPECT_TRUE(std::filesystem::exists("/etc/ppp/peers/sslvpnparams.diag"));
    EXPECT_EQ(readFile("/tmp/monitor.env"), c.monitorEnv);

    EXPECT_EQ(pppd->stop(), 5);
    EXPECT_NE(pppd->facts().find("ip-down exit 0"), std::string::npos) << pppd->facts();
    routes = ipLines("route show");
    EXPECT_FALSE(hasLineStarting(routes, "203.0.113.7"));
    // The trailing space matches a host route to the gateway itself and not addresses such as
    // 192.168.50.10.
    EXPECT_FALSE(hasLineStarting(routes, "192.168.50.1 "));
    EXPECT_FALSE(hasLineStarting(routes, "10.20.0.0/16"));
    EXPECT_EQ(readFile("/etc/resolv.conf"), kLocalResolvConf);
    EXPECT_FALSE(std::filesystem::exists("/etc/ppp/resolv.conf.cvbak"));
    // The client address file is emptied to a blank line, not removed.
    EXPECT_EQ(readFile("/etc/ppp/sslvpn.clientip"), "\n");
    EXPECT_FALSE(std::filesystem::exists("/etc/ppp/sslvpnroutecleanup"));
    EXPECT_EQ(readFile("/run/com.quenzor.corvantis.cvMonitor"), "0") << "the monitor is asked to stop";
    // Link-down sends no signal, so exactly one arrives per link.
    EXPECT_EQ(gLinkUpSignals, 1);
  }
}

// Debian's own layout: pppd's scripts run the route scripts from their ".d" directories.
TEST_F(LinkUpTest, RunPartsLayoutRunsTheRouteScriptsFromTheirDirectories) {
  setUpHost(HookChain::Layout::RunPartsDirectories);
  ASSERT_TRUE(std::filesystem::exists("/etc/ppp/ip-up.d/sslvpnroute"));
  parameterStep("Route = 10.20.0.0/255.255.0.0\ndns1 = 10.0.0.53\n", 0);
  auto pppd = linkUp();
  EXPECT_TRUE(linkUpSignalled());
  EXPECT_TRUE(hasLineStarting(ipLines("route show"), "10.20.0.0/16 via 10.9.0.2 dev ppp0"));
  EXPECT_TRUE(hasLineStarting(ipLines("route show"), "203.0.113.7 via 192.168.50.1 dev cvlan0"));
  // Prefer remote with no suffix given: the tunnel's server goes first and the host's search line
  // stays as it was.
  EXPECT_EQ(readFile("/etc/resolv.conf"), "nameserver 10.0.0.53\nnameserver 192.168.1.1\nsearch home.lan\n");
  // The cleanup script is present while the link is up and removed by link-down.
  EXPECT_TRUE(std::filesystem::exists("/etc/ppp/ip-down.d/sslvpnroutecleanup"));

  EXPECT_EQ(pppd->stop(), 5);
  EXPECT_FALSE(hasLineStarting(ipLines("route show"), "203.0.113.7"));
  EXPECT_EQ(readFile("/etc/resolv.conf"), kLocalResolvConf);
  EXPECT_FALSE(std::filesystem::exists("/etc/ppp/ip-down.d/sslvpnroutecleanup"));
}

// Tunnel-all, judged by where packets would go.
TEST_F(LinkUpTest, TunnelAllSendsEverythingButTheAppliancePathIntoTheTunnel) {
  parameterStep("TunnelAllMode = 1\n", 0);
  auto pppd = linkUp();
  EXPECT_TRUE(linkUpSignalled());
  for (const char* outside : {"198.51.100.1", "8.8.8.8", "130.0.0.1", "192.168.50.77"}) {
    SCOPED_TRACE(outside);
    EXPECT_NE(routeGet(outside).find("dev ppp0"), std::string::npos) << routeGet(outside);
  }
  EXPECT_NE(routeGet(kAppliance).find("via 192.168.50.1 dev cvlan0"), std::string::npos) << routeGet(kAppliance);
  // The gateway itself stays on the LAN, or the host route to the appliance through it would be
  // unreachable.
  EXPECT_NE(routeGet("192.168.50.1").find("dev cvlan0"), std::string::npos) << routeGet("192.168.50.1");

  EXPECT_EQ(pppd->stop(), 5);
  EXPECT_NE(routeGet("198.51.100.1").find("via 192.168.50.1 dev cvlan0"), std::string::npos)
      << routeGet("198.51.100.1");
  EXPECT_NE(routeGet("192.168.50.77").find("dev cvlan0"), std::string::npos);
  const auto routes = ipLines("route show");
  // Link-down must leave the original default route in place.
  EXPECT_TRUE(hasLineStarting(routes, "default via 192.168.50.1 dev cvlan0"));
  EXPECT_FALSE(hasLineStarting(routes, kAppliance));
}

// The pid file may be written by anyone: a pid that did not start this link's pppd is not
// signalled, and a hand-off file that neither root nor the verified client wrote is not used.
TEST_F(LinkUpTest, ForeignPidsAndFilesAreNotTrusted) {
  struct Case {
    const char* name;
    bool pidFileNamesUs;
    uid_t fileOwner;
  };
  const Case kCases[] = {
      {"another user's process in the pid file, its own hand-off file", false, kOtherUid},
      {"our pid, another user's hand-off file", true, kOtherUid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    gLinkUpSignals = 0;
    // A process of another user; SIGUSR1's default action ends it, so its survival shows it was
    // never signalled.
    ChildProcess bystander("/usr/bin/setpriv",
                           {"--reuid=" + std::to_string(kOtherUid), "--regid=" + std::to_string(kOtherGid),
                            "--clear-groups", "/bin/sleep", "60"});
    ASSERT_TRUE(bystander.started());
    std::ofstream("/etc/ppp/corvantis.pid") << (c.pidFileNamesUs ? getpid() : bystander.pid()) << "\n";
    parameterStep("Route = 10.20.0.0/255.255.0.0\ndns1 = 10.0.0.53\n", 0);
    // Owned by another user, the hand-off file is rejected in both cases, whoever the pid file
    // names.
    ASSERT_EQ(chown(kCvSettingsPath, c.fileOwner, c.fileOwner), 0);

    auto pppd = linkUp();
    // The signal is sent only when the pid file names this process.
    EXPECT_EQ(linkUpSignalled(), c.pidFileNamesUs);
    EXPECT_TRUE(running(bystander.pid())) << "SIGUSR1 would have ended it";
    EXPECT_FALSE(hasLineStarting(ipLines("route show"), "10.20.0.0/16"));
    EXPECT_EQ(readFile("/etc/resolv.conf"), kLocalResolvConf);
    EXPECT_TRUE(std::filesystem::exists(kCvSettingsPath)) << "left alone";
    // ip-up still records the local address even though the hand-off file was refused.
    EXPECT_EQ(readFile("/etc/ppp/sslvpn.clientip"), "10.9.0.2\n");
    EXPECT_EQ(pppd->stop(), 5);
    kill(bystander.pid(), SIGKILL);
  }
}

// Hosts whose /etc/resolv.conf is systemd-resolved's stub: the tunnel's DNS settings go to
// resolved for ppp0 and the file stays the link it was; link-down reverts ppp0. Asked to, or on a
// host without the stub, the link-up writes the file as everywhere else.
TEST_F(LinkUpTest, DnsThroughSystemdResolvedInEachModeAndItsRevert) {
  ResolvedDouble resolved;
  ASSERT_TRUE(resolved.ok());
  constexpr const char* kBody =
      "Route = 10.20.0.0/255.255.0.0\ndns1 = 10.0.0.53\ndns2 = 10.0.0.54\n"
      "dnsSuffixes = corp.example\ndnsSuffixes = eng.example\n";
  struct Case {
    const char* name;
    bool stub;  // /etc/resolv.conf is the link to resolved's stub, else the host's own file
    int mode;
    bool resolvConf;  // --dns-resolv-conf
    const char* upCalls;
    const char* downCalls;
    const char* fileWhileUp;  // null: /etc/resolv.conf untouched
  };
  // Only remote adds the "~." routing domain so every query goes to ppp0; only local makes just
  // the status query; with the file method or no stub, resolved sees no calls and the file is
  // written, and with the file method it keeps the stub's own nameserver and options lines after
  // the tunnel's servers.
  const Case kCases[] = {
      {"prefer remote: servers, search domains, a default route beside the host's", true, 0, false,
       "[status]\n[dns][ppp0][10.0.0.53][10.0.0.54]\n[domain][ppp0][corp.example][eng.example]\n"
       "[default-route][ppp0][true]\n",
       "[revert][ppp0]\n", nullptr},
      {"only remote: every query routed to ppp0", true, 1, false,
       "[status]\n[dns][ppp0][10.0.0.53][10.0.0.54]\n[domain][ppp0][corp.example][eng.example][~.]\n"
       "[default-route][ppp0][true]\n",
       "[revert][ppp0]\n", nullptr},
      {"only local: nothing added", true, 2, false, "[status]\n", "[revert][ppp0]\n", nullptr},
      {"the file method asked for", true, 0, true, "", "",
       "nameserver 10.0.0.53\nnameserver 10.0.0.54\nnameserver 127.0.0.53\noptions edns0 trust-ad\n"
       "search corp.example eng.example home.lan\n"},
      {"a host without the stub", false, 1, false, "", "",
       "nameserver 10.0.0.53\nnameserver 10.0.0.54\nsearch corp.example eng.example home.lan\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.stub) {
      ASSERT_TRUE(resolved.useStub());
    } else {
      // Removed before writing so that a link left by the last case is not followed, which would
      // write into resolved's stub file.
      std::filesystem::remove("/etc/resolv.conf");
      std::ofstream("/etc/resolv.conf") << kLocalResolvConf;
    }
    // Captured after this case's setup; link-down must restore exactly this text.
    const std::string hostFile = readFile("/etc/resolv.conf");
    resolved.clearCalls();
    parameterStep(kBody, c.mode, c.resolvConf);
    auto pppd = linkUp();
    EXPECT_TRUE(linkUpSignalled());
    EXPECT_TRUE(hasLineStarting(ipLines("route show"), "10.20.0.0/16 via 10.9.0.2 dev ppp0"));
    EXPECT_EQ(resolved.calls(), c.upCalls);
    // The link survives link-up unless the file method replaced it with a regular file.
    EXPECT_EQ(std::filesystem::is_symlink("/etc/resolv.conf"), c.stub && !c.fileWhileUp);
    EXPECT_EQ(readFile("/etc/resolv.conf"), c.fileWhileUp ? c.fileWhileUp : hostFile);
    // The interface name recorded here is what link-down hands to revert; the file is empty when
    // resolved was not used.
    EXPECT_EQ(readFile("/etc/ppp/sslvpn.resolved"), c.fileWhileUp ? "" : "ppp0\n") << "what link-down reverts";

    resolved.clearCalls();
    EXPECT_EQ(pppd->stop(), 5);
    EXPECT_EQ(resolved.calls(), c.downCalls);
    EXPECT_EQ(std::filesystem::is_symlink("/etc/resolv.conf"), c.stub);
    EXPECT_EQ(readFile("/etc/resolv.conf"), hostFile);
    // Writes must never go through the link into resolved's own file.
    EXPECT_EQ(readFile(ResolvedDouble::kStubPath), ResolvedDouble::kStubText) << "resolved's own file";
    EXPECT_FALSE(std::filesystem::exists("/etc/ppp/sslvpn.resolved"));
    EXPECT_FALSE(std::filesystem::exists("/etc/ppp/resolv.conf.cvbak"));
  }
}

}  // namespace
