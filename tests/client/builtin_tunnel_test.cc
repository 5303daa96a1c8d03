// The built-in PPP engine's whole road: corvantis in a network namespace of its own, the test
// appliance with its PPP peer (the same engine in the server role) and a network behind it in the
// test's namespace, and a real IP link between the two over the tun devices and the TLS tunnel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/unique_fd.h"
#include "core/client/ppp_backend.h"
#include "core/client/tun_relay.h"
#include "core/ppp/tun_device.h"
#include "tests/client/private_mounts.h"
#include "tests/support/fake_pppd/payload.h"
#include "tests/support/netns.h"
#include "tests/support/ppp_peer.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"
#include "tests/support/tunnel_peer.h"

namespace {

using cvtest::Exchange;
using cvtest::Framing;
using cvtest::PppPeerLog;
using cvtest::PppPeerPlan;
using namespace std::chrono_literals;

constexpr const char* kToken = "token123";
constexpr const char* kSwapCookie = "dG9rZW4xMjM=";  // Base64 of kToken
constexpr const char* kApplianceName = "vpn.builtin.test";
constexpr const char* kApplianceAddress = "198.18.0.1";
constexpr const char* kClientNamespace = "cvbuiltin";
// The network behind the appliance, reached only through the tunnel.
constexpr const char* kRemote = "10.20.0.1";
constexpr const char* kRemoteNet = "10.20.0.0/16";
constexpr const char* kDnsServer = "10.20.0.53";
constexpr const char* kConnected = "Corvantis connected successfully. Type \"Ctrl-c\" to disconnect...\n";
constexpr const char* kReconnecting = "Connection interrupted.  Reconnecting...\n";
constexpr const char* kLocalResolvConf = "nameserver 192.168.1.1\nsearch home.lan\n";
constexpr size_t kBulk = 1 << 20;

std::string sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), n);
}

// Random bytes of which about a quarter are 7D or 7E, the bytes both framings must escape.
std::string escapeHeavyPayload(uint64_t seed, size_t size) {
  std::string data = cvtest::payloadBytes(seed, size);
  for (char& c : data) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x40) c = static_cast<char>(b & 1 ? 0x7D : 0x7E);
  }
  return data;
}

UniqueFd tcpSocket() {
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{20, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return s;
}

sockaddr_in remoteAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kRemote, &a.sin_addr);
  return a;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string receiveAll(int fd) {
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) data.append(buf, static_cast<size_t>(n));
  return data;
}

// Runs `fn` on a thread inside the client's network namespace: the sockets it makes live there.
void inClientNamespace(const std::function<void()>& fn) {
  const UniqueFd ns(open((std::string("/run/netns/") + kClientNamespace).c_str(), O_RDONLY | O_CLOEXEC));
  std::thread([&] {
    if (ns && setns(ns.get(), CLONE_NEWNET) == 0) fn();
  }).join();
}

// `payload` from the client's namespace to the remote network and back the other way, over TCP
// through the tunnel; the SHA-256 digest of what arrived at each end.
struct Transfer {
  std::string upDigest, downDigest;
};
Transfer transfer(const std::string& up, const std::string& down) {
  Transfer result;
  UniqueFd listener = tcpSocket();
  int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at = remoteAddress(0);
  socklen_t length = sizeof at;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener.get(), 2) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return result;
  const uint16_t port = ntohs(at.sin_port);
  std::thread remote([&] {
    if (UniqueFd first(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); first)
      result.upDigest = sha256(receiveAll(first.get()));
    if (UniqueFd second(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); second)
      (void)sendAll(second.get(), down);
  });
  inClientNamespace([&] {
    const sockaddr_in to = remoteAddress(port);
    UniqueFd a = tcpSocket();
    if (connect(a.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 && sendAll(a.get(), up))
      shutdown(a.get(), SHUT_WR);
    (void)receiveAll(a.get());  // the remote end closes once it has everything
    UniqueFd b = tcpSocket();
    if (connect(b.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
      result.downDigest = sha256(receiveAll(b.get()));
  });
  remote.join();
  return result;
}

bool ping(const std::string& extra) {
  return shell(std::string("ip netns exec ") + kClientNamespace + " ping -q -c 2 -i 0.2 -W 5 " + extra + " " + kRemote +
               " > /dev/null 2>&1")
             .exitCode == 0;
}

std::string clientRoutes() { return shell(std::string("ip -n ") + kClientNamespace + " route show").out; }

class BuiltinTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isolated()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
    int error = 0;
    if (!ppp::TunDevice::open("cvprobe%d", error)) GTEST_SKIP() << "no tun device here: " << strerror(error);
    run_ = std::make_unique<TestMount>(TestMount::tmpfs("/run"));
    ASSERT_TRUE(run_->ok());
    const std::string ns = kClientNamespace;
    ASSERT_EQ(shell("ip netns add " + ns + " && ip link add cvapp-veth type veth peer name cvcli-veth netns " + ns +
                    " && ip addr add " + kApplianceAddress + "/30 dev cvapp-veth && ip link set cvapp-veth up" +
                    " && ip -n " + ns + " addr add 198.18.0.2/30 dev cvcli-veth && ip -n " + ns +
                    " link set cvcli-veth up && ip -n " + ns + " link set lo up && ip addr add " + kRemote +
                    "/32 dev lo")
                  .exitCode,
              0);
    namespaceMade_ = true;
    std::ofstream("/etc/hosts", std::ios::app) << kApplianceAddress << " " << kApplianceName << "\n";
    std::ofstream("/etc/resolv.conf") << kLocalResolvConf;
    cvtest::trustTestCa();
    appliance_ = std::make_unique<cvtest::TestAppliance>(
        cvtest::TestPki::instance().issue({.subject = std::string("/CN=") + kApplianceName}, "builtin"),
        kApplianceAddress);
  }
  void TearDown() override {
    appliance_.reset();
    // The pair goes at once with its end here; a namespace's own devices go later, in the background.
    if (namespaceMade_)
      (void)shell(std::string("ip link del cvapp-veth; ip netns del ") + kClientNamespace + "; ip addr del " + kRemote +
                  "/32 dev lo");
  }

  // One whole session: login, no endpoint control, parameters, the tunnel with the PPP peer, logout.
  std::shared_ptr<PppPeerLog> addSession(Framing framing, bool sync, bool silentPeer = false, bool plainPeer = false,
                                         bool twoThreadPeer = false) {
    appliance_->add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie}));
    appliance_->add(cvtest::epcNotServedReply());
    appliance_->add(Exchange::reply(
        200, "OK", {},
        std::string("SessionId = 42\nRoute = 10.20.0.0/255.255.0.0\ndns1 = ") + kDnsServer +
            "\npppFrameEncoded = " + (framing == Framing::Escaped ? "1" : "0") + "\nPppReq = " +
            (sync ? "sync" : "async") + "\n"));
    auto peer = std::make_shared<PppPeerLog>();
    PppPeerPlan plan;
    plan.framing = framing;
    plan.sync = sync;
    plan.expectedRequest = cvtest::tunnelRequestText(kToken, sync, framing);
    plan.silent = silentPeer;
    plan.plainDevice = plainPeer;
    plan.twoThreads = twoThreadPeer;
    appliance_->add(cvtest::pppPeerExchange(plan, peer));
    appliance_->add(Exchange::reply(200, "OK"));
    return peer;
  }
  void addRefusedLogin() { appliance_->add(Exchange::reply(200, "OK", {"X-ZN-message: Bad password"})); }

  std::unique_ptr<ChildProcess> startClient(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"netns", "exec", kClientNamespace, CV_CLI_BINARY, "-u", "alice", "-p", "secret",
                                     "-d", "LocalDomain"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(std::string(kApplianceName) + ":" + std::to_string(appliance_->port()));
    RunOptions o;
    o.env = {{"HOME", home_.path()}, {"CVLOGPRIORITY", "debug"}, {"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt}};
    o.timeout = 120s;
    // ip execs the client in place: the child's pid is the client's.
    return std::make_unique<ChildProcess>("/sbin/ip", args, o);
  }

  std::size_t logouts() const {
    size_t n = 0;
    for (const cvtest::RecordedRequest& r : appliance_->requests())
      n += r.head.starts_with("POST /cgi-bin/userLogout HTTP/1.0\r\n") && r.head.find(kSwapCookie) != std::string::npos;
    return n;
  }

  cvtest::HomeDir home_;
  std::unique_ptr<TestMount> run_;
  std::unique_ptr<cvtest::TestAppliance> appliance_;
  bool namespaceMade_ = false;
};

// Each PPP mode with each unit encoding: the engine chosen because the kernel has no PPP, the link
// up with the session's route and DNS server, pings (full-size ones of 7E bytes too) and 1 MiB each
// way intact; a stop signal ends the link with the appliance's acknowledgement of the terminate and
// takes the route and DNS server away again. The client's interface has segmentation offload; the
// appliance's has it too, but once not, so either end's interface meets the other kind. Once the
// appliance's peer runs its engine in a thread of its own, as the VM benchmark's appliance does.
TEST_F(BuiltinTunnelTest, CarriesIpTrafficInEveryModeAndEncodingAndEndsCleanly) {
  struct Case {
    const char* name;
    Framing framing;
    bool sync;
    int stop;
    bool plainPeer = false;  // the appliance's interface without segmentation offload
    bool twoThreadPeer = false;
  };
  const Case kCases[] = {
      {"async, escaped units, SIGINT", Framing::Escaped, false, SIGINT},
      {"async, length-prefixed units, SIGTERM", Framing::LengthPrefixed, false, SIGTERM},
      {"sync, escaped units, SIGTERM", Framing::Escaped, true, SIGTERM},
      {"sync, length-prefixed units, SIGINT", Framing::LengthPrefixed, true, SIGINT},
      {"async, escaped units, plain interface at the appliance", Framing::Escaped, false, SIGINT, true},
      {"async, length-prefixed units, the appliance's peer in two threads", Framing::LengthPrefixed, false, SIGTERM,
       false, true},
  };
  uint64_t seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream("/etc/resolv.conf") << kLocalResolvConf;
    const std::string routesBefore = clientRoutes();
    auto peer = addSession(c.framing, c.sync, false, c.plainPeer, c.twoThreadPeer);
    auto client = startClient({"--no-reconnect"});
    ASSERT_TRUE(client->waitForOutput(kConnected, 30s)) << client->out() << client->err();
    ASSERT_TRUE(peer->waitLinkUp());
    EXPECT_NE(client->out().find("Using the built-in PPP engine: the kernel has no PPP (/dev/ppp: "),
              std::string::npos)
        << client->out();
    EXPECT_NE(client->out().find("Client IP Address: 10.9.0.2\n"), std::string::npos) << client->out();
    const std::string routes = clientRoutes();
    EXPECT_NE(routes.find(std::string(kRemoteNet) + " via 10.9.0.2 dev ppp0"), std::string::npos) << routes;
    // The appliance stays reachable outside the tunnel.
    EXPECT_NE(routes.find(std::string("\n") + kApplianceAddress + " "), std::string::npos) << routes;
    std::ifstream resolv("/etc/resolv.conf");
    std::string first;
    std::getline(resolv, first);
    EXPECT_EQ(first, std::string("nameserver ") + kDnsServer);

    EXPECT_TRUE(ping(""));
    // 1280 bytes on the wire, all of the payload the flag byte.
    EXPECT_TRUE(ping("-M do -s 1252 -p 7e"));
    const std::string up = escapeHeavyPayload(seed++, kBulk);
    const std::string down = escapeHeavyPayload(seed++, kBulk);
    const Transfer t = transfer(up, down);
    EXPECT_EQ(t.upDigest, sha256(up));
    EXPECT_EQ(t.downDigest, sha256(down));

    const auto stopped = std::chrono::steady_clock::now();
    kill(client->pid(), c.stop);
    const RunResult r = client->wait();
    // The client's Terminate-Request reached the peer, which acknowledged it; an unanswered one
    // would keep the client waiting for its restarts (6 s).
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    ASSERT_TRUE(peer->waitFinished(10s));
    EXPECT_TRUE(peer->terminateAcknowledged()) << peer->endReason();
    // An async frame of escaped bytes is nearly twice the MTU; pppd's stream never reaches the
    // appliance in units of more than 1504 bytes, and the engine's must not either.
    if (!c.sync) {
      EXPECT_LE(peer->longestUnitFromClient(), 1504u);
    }
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Terminating the PPP link..."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    // The session's route went with the interface, the host route that kept the appliance reachable
    // outside the tunnel with the link-down work.
    EXPECT_EQ(clientRoutes(), routesBefore);
    EXPECT_EQ(readFile("/etc/resolv.conf"), kLocalResolvConf);
    // The hand-off file and the cleanup scripts are pppd's; nothing of them is left behind.
    EXPECT_FALSE(std::ifstream("/tmp/cvSettings").good());
    EXPECT_TRUE(shell("ls /etc/ppp | grep -q cleanup").exitCode != 0) << shell("ls -R /etc/ppp").out;
  }
  EXPECT_EQ(logouts(), std::size(kCases));
}

// A connection to the appliance that breaks is a dropped link: the client reconnects, the link
// comes back and carries traffic, and the first link's route did not outlive it.
TEST_F(BuiltinTunnelTest, DroppedConnectionReconnectsAndTheLinkComesBack) {
  auto first = addSession(Framing::LengthPrefixed, false);
  auto second = addSession(Framing::LengthPrefixed, false);
  auto client = startClient({"--ppp=builtin"});
  ASSERT_TRUE(client->waitForOutput(kConnected, 30s)) << client->out();
  ASSERT_TRUE(first->waitLinkUp());
  EXPECT_TRUE(ping(""));

  first->drop();
  ASSERT_TRUE(client->waitForOutput(kReconnecting, 20s)) << client->out();
  ASSERT_TRUE(second->waitLinkUp(30s)) << client->out();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && !ping("")) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ping("")) << client->out();
  EXPECT_EQ(first->endReason(), "lower layer down");

  kill(client->pid(), SIGINT);
  const RunResult r = client->wait();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_TRUE(second->waitFinished(10s));
  EXPECT_TRUE(second->terminateAcknowledged()) << second->endReason();
  EXPECT_EQ(clientRoutes().find(kRemoteNet), std::string::npos) << clientRoutes();
  EXPECT_EQ(readFile("/etc/resolv.conf"), kLocalResolvConf);
  EXPECT_EQ(logouts(), 2u);
}

// The engine's own ends count as pppd's exit statuses would: the appliance ending the link or no
// longer answering echo requests is a warning (a new attempt follows), a negotiation that fails or a
// looped-back line is fatal (no new attempt, exit status 4). The LCP timers come from pppd's
// options file, shortened here as an administrator may.
TEST_F(BuiltinTunnelTest, LinkEndsAreClassedAsPppdExitStatuses) {
  enum class Appliance { Terminates, FallsSilent, NeverAnswers, LoopsBack };
  struct Case {
    const char* name;
    Appliance appliance;
    const char* printed;
    int exitCode;
  };
  const Case kCases[] = {
      {"the appliance terminates the link", Appliance::Terminates,
       "WARNING: Pppd has detached, or otherwise the connection was successfully established and terminated at the "
       "peer\u2019s request. (0)",
       1},
      {"the appliance stops answering echo requests", Appliance::FallsSilent,
       "WARNING: The link was terminated because the peer is not responding to echo requests. (15)", 1},
      {"the appliance never answers LCP", Appliance::NeverAnswers,
       "FATAL: The PPP negotiation failed, that is, it didn\u2019t reach the point where at least one network "
       "protocol (e.g. IP) was running. (10)",
       4},
      {"the line is looped back", Appliance::LoopsBack,
       "FATAL: The PPP negotiation failed because serial loopback was detected. (17)", 4},
  };
  size_t sessions = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream("/etc/ppp/options") << "# shortened for the test\nlcp-echo-interval 1\nlcp-echo-failure 2\n"
                                         "lcp-restart 1 lcp-max-configure 3\n";
    std::shared_ptr<PppPeerLog> peer;
    if (c.appliance == Appliance::LoopsBack) {
      appliance_->add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie}));
      appliance_->add(cvtest::epcNotServedReply());
      appliance_->add(Exchange::reply(200, "OK", {}, "SessionId = 42\nRoute = 10.20.0.0/255.255.0.0\n"));
      // Whatever the client sends comes straight back: it meets its own magic number.
      appliance_->add(Exchange::custom([](SSL* ssl, const cvtest::RecordedRequest&) {
        char buf[16384];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
          if (SSL_write(ssl, buf, n) != n) break;
      }));
      appliance_->add(Exchange::reply(200, "OK"));
    } else {
      peer = addSession(Framing::Escaped, false, c.appliance == Appliance::NeverAnswers);
    }
    ++sessions;
    const bool reconnects = c.exitCode == 1;
    if (reconnects) addRefusedLogin();
    auto client = startClient({"--ppp=builtin"});
    if (c.appliance == Appliance::Terminates || c.appliance == Appliance::FallsSilent) {
      ASSERT_TRUE(client->waitForOutput(kConnected, 30s)) << client->out();
      if (c.appliance == Appliance::Terminates)
        peer->terminate();
      else
        peer->fallSilent();
    }
    const RunResult r = client->wait();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;  // after a reconnect, the refused login ends the run
    EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kReconnecting) != std::string::npos, reconnects) << r.out;
    EXPECT_EQ(clientRoutes().find(kRemoteNet), std::string::npos) << clientRoutes();
    EXPECT_EQ(readFile("/etc/resolv.conf"), kLocalResolvConf);
    EXPECT_EQ(logouts(), sessions);
    if (peer) {
      EXPECT_TRUE(peer->waitFinished());
    }
  }
}

// Without the right to configure interfaces the engine cannot work: the run ends before the login.
TEST_F(BuiltinTunnelTest, EngineWithoutTheRightToConfigureInterfacesStopsBeforeTheLogin) {
  RunOptions o;
  o.env = {{"HOME", home_.path()}, {"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt}};
  const RunResult r = runBinary("/usr/bin/setpriv",
                                {"--bounding-set=-net_admin", "--inh-caps=-net_admin", CV_CLI_BINARY, "--ppp=builtin",
                                 "-u", "alice", "-p", "secret", "-d", "LocalDomain",
                                 std::string(kApplianceName) + ":" + std::to_string(appliance_->port())},
                                o);
  EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("FATAL: The built-in PPP engine configures a network interface and routes: run corvantis as "
                       "root"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(appliance_->requests().empty());
}

TEST(PppBackend, AutoTakesPppdOnlyWhereTheKernelHasPpp) {
  TempDir dir;
  const std::string unreadable = dir.write("ppp", "");
  chmod(unreadable.c_str(), 0);
  struct Case {
    const char* name;
    PppChoice choice;
    std::string device;
    PppBackend want;
  };
  const Case kCases[] = {
      {"no device", PppChoice::Auto, dir.file("missing"), PppBackend::Builtin},
      {"device opens", PppChoice::Auto, "/dev/null", PppBackend::Pppd},
      {"pppd asked for", PppChoice::Pppd, dir.file("missing"), PppBackend::Pppd},
      {"engine asked for", PppChoice::Builtin, "/dev/null", PppBackend::Builtin},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(choosePppBackend(c.choice, c.device.c_str()), c.want);
    EXPECT_EQ(currentPppBackend(), c.want);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find(c.want == PppBackend::Builtin ? "built-in PPP engine" : "Using pppd"), std::string::npos)
        << said;
  }
  int error = 0;
  EXPECT_FALSE(kernelHasPpp(dir.file("missing").c_str(), &error));
  EXPECT_EQ(error, ENOENT);
}

// In preferRemote mode DNS error answers from the tunnel do not reach the host.
TEST(TunRelay, DnsErrorAnswersAreRecognised) {
  // IPv4 (no options) / UDP from port 53 / DNS header with the answer bit and a response code.
  auto answer = [](uint8_t flags, uint8_t codes) {
    std::vector<uint8_t> p(20 + 8 + 12, 0);
    p[0] = 0x45;
    p[9] = 17;
    p[20] = 0;
    p[21] = 53;
    p[28 + 2] = flags;
    p[28 + 3] = codes;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool error;
  };
  std::vector<Case> cases = {
      {"NXDOMAIN answer", answer(0x81, 0x83), true},
      {"good answer", answer(0x81, 0x80), false},
      {"query, not an answer", answer(0x01, 0x03), false},
      {"empty", {}, false},
  };
  auto fromOtherPort = answer(0x81, 0x83);
  fromOtherPort[21] = 54;
  cases.push_back({"not from port 53", fromOtherPort, false});
  auto tcp = answer(0x81, 0x83);
  tcp[9] = 6;
  cases.push_back({"TCP", tcp, false});
  auto laterFragment = answer(0x81, 0x83);
  laterFragment[7] = 1;
  cases.push_back({"later fragment", laterFragment, false});
  auto withOptions = answer(0x81, 0x83);
  withOptions[0] = 0x46;  // the UDP header starts 4 bytes later, where the DNS header no longer fits
  cases.push_back({"header options, cut short", withOptions, false});
  auto cut = answer(0x81, 0x83);
  cut.resize(20 + 8 + 3);
  cases.push_back({"cut before the codes", cut, false});
  auto ipv6 = answer(0x81, 0x83);
  ipv6[0] = 0x60;
  cases.push_back({"IPv6", ipv6, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDnsErrorPacket(c.packet), c.error);
  }
}

}  // namespace
