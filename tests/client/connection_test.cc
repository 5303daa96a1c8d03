// Whole connections: the real corvantis program against the test appliance (login, session
// parameters, tunnel, logout), with the stand-in pppd at /usr/sbin/pppd in this test's own
// namespace. The stand-in brings up ppp0 and runs pppd's real hook chain (/etc/ppp/ip-up, the route
// script, "corvantis -n", which signals the client), and ip-down when the link ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/front_end.h"
#include "core/client/connection_driver.h"
#include "core/client/pppd_child.h"
#include "core/client/settings.h"
#include "core/profiles/password_protection.h"
#include "tests/client/child_helpers.h"
#include "tests/client/private_mounts.h"
#include "tests/support/hook_chain.h"
#include "tests/support/fake_pppd/payload.h"
#include "tests/support/local_users.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_archives.h"
#include "tests/support/test_pki.h"
#include "tests/support/tunnel_peer.h"
#include "tests/support/wait_until.h"

namespace {

using cvtest::Exchange;
using cvtest::Framing;
using cvtest::TunnelLog;
using cvtest::TunnelPlan;
using namespace std::chrono_literals;

// ---- resolveSslvpn

TEST(ResolveSslvpn, AddressForms) {
  struct Case {
    const char* server;
    bool ok;
    const char* ip;
    const char* ip6;
  };
  const Case kCases[] = {
      {"127.0.0.1", true, "127.0.0.1", ""},
      {"127.0.0.1:8443", true, "127.0.0.1", ""},
      {"::1", true, "", "::1"},  // several colons: one bare IPv6 literal
      {"[::1]:8443", true, "", "::1"},
      {"[::1]", true, "", "::1"},
      {"127.0.0.1:no-such-service", false, "", ""},  // the text after the colon is the service
      {"[::1]:no-such-service", false, "", ""},
      {"no-such-host.invalid", false, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.server);
    initGlobalSettings();
    EXPECT_EQ(resolveSslvpn(c.server), c.ok);
    EXPECT_STREQ(gSettings.sslvpnIp, c.ip);
    EXPECT_STREQ(gSettings.sslvpnIp6, c.ip6);
  }
}

TEST(ResolveSslvpn, OpenBracketWithoutCloseIsAnInvalidAddress) {
  initGlobalSettings();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(resolveSslvpn("[::1"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Invalid IPv6 address: [::1\n");
}

// ---- The corvantis program

constexpr const char* kToken = "token123";
constexpr const char* kSwapCookie = "dG9rZW4xMjM=";  // Base64 of kToken
constexpr const char* kClientIp = "10.9.0.2";
constexpr const char* kLockPath = "/tmp/corvantis.pid";
constexpr const char* kConnected = "Corvantis connected successfully. Type \"Ctrl-c\" to disconnect...\n";
constexpr const char* kReconnecting = "Connection interrupted.  Reconnecting...\n";
constexpr const char* kAnotherInstance = "Another Corvantis instance is already running.  Corvantis will now exit.\n";
constexpr const char* kLocalResolvConf = "nameserver 192.168.1.1\nsearch home.lan\n";

std::string paramsBody(Framing framing) {
  return std::string("SessionId = 42\nRoute = 10.20.0.0/255.255.0.0\npppFrameEncoded = ") +
         (framing == Framing::Escaped ? "1" : "0") + "\n";
}

// True once `pid` has gone (its parent ended, so whoever inherits it reaps it).
bool processGone(pid_t pid) {
  return cvtest::waitUntil([&] { return kill(pid, 0) != 0; });
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isolated()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
    chain_ = std::make_unique<HookChain>(CV_FAKE_PPPD);
    ASSERT_TRUE(chain_->ok()) << chain_->problem();
    // Ending a link writes the monitor program's stop request under /run.
    run_ = std::make_unique<TestMount>(TestMount::tmpfs("/run"));
    ASSERT_TRUE(run_->ok());
    std::ofstream("/etc/resolv.conf") << kLocalResolvConf;
    cvtest::trustTestCa();
    plan_ = dir_.file("plan");
  }

  void pppdPlan(const std::vector<std::string>& runs) {
    std::ofstream out(plan_);
    for (const std::string& line : runs) out << line << "\n";
  }
  std::string result(int run) const { return readFile(plan_ + ".result." + std::to_string(run)); }
  bool waitForResult(int run, const std::string& fact) const {
    return cvtest::waitUntil([&] { return result(run).find(fact) != std::string::npos; });
  }
  std::vector<std::string> pppdArguments() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.file("args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The login, and an appliance that does no endpoint control answering the EPC version query.
  void addLogin() {
    appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie}));
    appliance_.add(cvtest::epcNotServedReply());
  }
  void addRefusedLogin() { appliance_.add(Exchange::reply(200, "OK", {"X-ZN-message: Bad password"})); }
  void addParams(const std::string& body, std::vector<std::string> headers = {}) {
    appliance_.add(Exchange::reply(200, "OK", std::move(headers), body));
  }
  std::shared_ptr<TunnelLog> addTunnel(TunnelPlan plan, bool sync) {
    auto log = std::make_shared<TunnelLog>();
    plan.expectedRequest = cvtest::tunnelRequestText(kToken, sync, plan.framing);
    Exchange e = cvtest::tunnelExchange(plan, log);
    e.end = end_;
    appliance_.add(std::move(e));
    return log;
  }
  void addLogout() { appliance_.add(Exchange::reply(200, "OK")); }
  // Login, parameters, tunnel, logout.
  std::shared_ptr<TunnelLog> addAttempt(TunnelPlan plan = {}, bool sync = false) {
    addLogin();
    addParams(paramsBody(plan.framing));
    auto log = addTunnel(std::move(plan), sync);
    addLogout();
    return log;
  }

  RunOptions options() const {
    RunOptions o;
    o.env = {{"HOME", home_.path()},
             {"CVLOGPRIORITY", "debug"},
             {"CV_FAKE_PPPD_PLAN", plan_},
             {"CV_FAKE_PPPD_ARGS", dir_.file("args")},
             // Under sudo the client would act for the invoking user, in that user's real home.
             {"SUDO_UID", std::nullopt},
             {"SUDO_GID", std::nullopt}};
    o.timeout = 90s;
    return o;
  }
  // pppd (the stand-in) on the pseudo-terminal: a kernel without PPP would otherwise get the
  // built-in engine.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"-u", "alice", "-p", "secret", "-d", "LocalDomain", "--ppp=pppd"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(appliance_.destination());
    return a;
  }
  RunResult run(std::vector<std::string> extra = {}) const {
    RunResult r = runBinary(CV_CLI_BINARY, args(std::move(extra)), options());
    EXPECT_FALSE(r.timedOut) << r.out << r.err;
    return r;
  }

  // The request line of every connection the appliance got, in order.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const cvtest::RecordedRequest& r : appliance_.requests())
      lines.push_back(r.head.substr(0, r.head.find("\r\n")));
    return lines;
  }
  size_t logouts() const {
    size_t n = 0;
    for (const std::string& line : requestLines()) n += line == "POST /cgi-bin/userLogout HTTP/1.0";
    return n;
  }
  std::string clientLog() const { return readFile(home_.file(".corvantis.log")); }
  bool waitForLog(const std::string& text) const {
    return cvtest::waitUntil([&] { return clientLog().find(text) != std::string::npos; });
  }
  // The client state the log recorded last.
  int lastState() const {
    const std::string log = clientLog();
    constexpr std::string_view kLine = "setCorvantisState:state = ";
    const size_t at = log.rfind(kLine);
    return at == std::string::npos ? -1 : atoi(log.c_str() + at + kLine.size());
  }

  cvtest::HomeDir home_;
  TempDir dir_;
  cvtest::TestAppliance appliance_;
  std::unique_ptr<HookChain> chain_;
  std::unique_ptr<TestMount> run_;
  std::string plan_;
  Exchange::End end_ = Exchange::End::TlsClose;
};

constexpr const char* kLoginLine = "POST /cgi-bin/userLogin HTTP/1.0";
constexpr const char* kTunnelLine = "CONNECT localhost:0 HTTP/1.0";
constexpr const char* kLogoutLine = "POST /cgi-bin/userLogout HTTP/1.0";

// Both encodings in both PPP modes: random payloads cross intact both ways. Without N_HDLC the line
// has no frame boundaries in sync mode either, so what is checked is the byte stream each way, the
// mode's pppd arguments and tunnel request, not frame-per-read delivery.
TEST_F(ConnectionTest, PayloadsCrossIntactInBothEncodingsAndBothModes) {
  struct Case {
    Framing framing;
    bool sync;
  };
  const Case kCases[] = {{Framing::Escaped, false},
                         {Framing::LengthPrefixed, false},
                         {Framing::Escaped, true},
                         {Framing::LengthPrefixed, true}};
  int run = 0;
  for (const Case& c : kCases) {
    ++run;
    SCOPED_TRACE(std::string(c.framing == Framing::Escaped ? "escaped" : "length-prefixed") +
                 (c.sync ? ", sync" : ", async"));
    constexpr size_t kUp = 60000, kDown = 50000;
    TunnelPlan plan;
    plan.framing = c.framing;
    plan.bytesFromClient = kUp;
    const std::string down = cvtest::payloadBytes(100 + run, kDown);
    for (size_t at = 0; at < down.size(); at += 1400) plan.unitsToClient.push_back(down.substr(at, 1400));
    auto log = addAttempt(plan, c.sync);
    std::vector<std::string> runs(static_cast<size_t>(run));
    runs.back() =
        "ipup=10.9.0.2 exchange=" + std::to_string(200 + run) + ":60000:" + std::to_string(100 + run) + ":50000 wait";
    pppdPlan(runs);

    ChildProcess client(CV_CLI_BINARY, args({c.sync ? "-s" : "-a"}), options());
    EXPECT_TRUE(waitForResult(run, "exchange ")) << client.out() << client.err();
    EXPECT_TRUE(log->waitExchanged());
    EXPECT_TRUE(client.waitForOutput(kConnected));
    kill(client.pid(), SIGINT);
    RunResult r = client.wait();

    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(result(run).find("exchange ok"), std::string::npos) << result(run);
    EXPECT_EQ(log->fromClient(), cvtest::payloadBytes(200 + run, kUp));
    if (!c.sync) {
      // pppd's async stream is read in large blocks and sent as units no longer than a full frame.
      for (const std::string& unit : log->unitsFromClient()) ASSERT_LE(unit.size(), 1504u);
    }
    EXPECT_TRUE(log->requestMatched()) << log->request();
    EXPECT_NE(r.out.find(std::string("Using PPP ") + (c.sync ? "sync" : "async") + " mode \n"), std::string::npos)
        << r.out;
    EXPECT_EQ(pppdArguments().back(), std::string("pppd call sslvpn mtu 1280 mru 1280") + (c.sync ? " sync" : ""));
    EXPECT_NE(r.out.find(std::string("Client IP Address: ") + kClientIp + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kReconnecting), std::string::npos) << r.out;
    // In sync mode the line would carry N_HDLC where the kernel has it; here it may not.
    if (c.sync) RecordProperty("sync_line_discipline", result(run).substr(result(run).find("ldisc")));
  }
  EXPECT_EQ(logouts(), 4u);
  EXPECT_NE(clientLog().find("setCorvantisState:state = 1"), std::string::npos);
}

TEST_F(ConnectionTest, StopSignalsEndTheLinkInOrderAndLogOut) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove(plan_ + ".runs");
    std::filesystem::remove(plan_ + ".result.1");
    const size_t before = logouts();
    addAttempt();
    pppdPlan({"ipup=10.9.0.2 wait"});
    ChildProcess client(CV_CLI_BINARY, args(), options());
    ASSERT_TRUE(client.waitForOutput(kConnected)) << client.out() << client.err();
    kill(client.pid(), sig);
    RunResult r = client.wait();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Terminating pppd...\nSSL VPN logging out...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SSL VPN connection is terminated.\nExiting Corvantis client\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << "pppd's end after our own request is no news";
    EXPECT_EQ(r.out.find(kReconnecting), std::string::npos) << r.out;
    EXPECT_NE(result(1).find("end 5"), std::string::npos) << result(1);
    EXPECT_EQ(logouts(), before + 1);
  }
}

// pppd's own end, classified even though the line to it fails before its SIGCHLD is handled.
TEST_F(ConnectionTest, PppdExitStatusDecidesResultAndReconnect) {
  struct Case {
    const char* plan;
    int exitCode;
    bool reconnects;
    std::vector<std::string> printed;
  };
  const Case kCases[] = {
      {"exit=3",
       6,
       false,
       {"ERROR: Pppd is not setuid-root and the invoking user is not root. (3)\n",
        "Please delete and reinstall Corvantis, or run 'chmod u+s /usr/sbin/pppd' as an administrator.\n"}},
      {"ipup=10.9.0.2 sleep=200 exit=5",
       1,
       true,
       {"WARNING: Pppd terminated because it was sent a SIGINT, SIGTERM or SIGHUP signal. (5)\n"}},
      {"ipup=10.9.0.2 sleep=200 exit=15",
       1,
       true,
       {"WARNING: The link was terminated because the peer is not responding to echo requests. (15)\n"}},
      {"exit=19", 4, false, {"FATAL: We failed to authenticate ourselves to the peer. (19)\n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plan);
    cvtest::TestAppliance appliance;
    std::filesystem::remove(plan_ + ".runs");
    std::filesystem::remove(dir_.file("args"));
    // pppd failing before link-up moves the saved preference to sync; each case starts from async.
    std::filesystem::remove(home_.file(".corvantis"));
    // The appliance of this case: one attempt; a reconnect meets a refused login, which ends the run.
    appliance.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie}));
    appliance.add(cvtest::epcNotServedReply());
    appliance.add(Exchange::reply(200, "OK", {}, paramsBody(Framing::Escaped)));
    auto log = std::make_shared<TunnelLog>();
    TunnelPlan plan;
    plan.expectedRequest = cvtest::tunnelRequestText(kToken, false, Framing::Escaped);
    appliance.add(cvtest::tunnelExchange(plan, log));
    appliance.add(Exchange::reply(200, "OK"));
    appliance.add(Exchange::reply(200, "OK", {"X-ZN-message: Bad password"}));
    pppdPlan({c.plan});

    std::vector<std::string> a = {"-u", "alice", "-p", "secret", "-d", "LocalDomain", "--ppp=pppd", appliance.destination()};
    RunResult r = runBinary(CV_CLI_BINARY, a, options());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string& text : c.printed) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, kReconnecting), c.reconnects ? 1u : 0u) << r.out;
    std::vector<cvtest::RecordedRequest> requests = appliance.requests();
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[4].head.substr(0, requests[4].head.find("\r\n")), kLogoutLine);
    if (c.reconnects) {
      // The same credentials again, without asking.
      ASSERT_GE(requests.size(), 6u);
      EXPECT_EQ(requests[5].head.substr(0, requests[5].head.find("\r\n")), kLoginLine);
      EXPECT_EQ(requests[5].body, requests[0].body);
      EXPECT_EQ(r.out.find("Password: "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(requests.size(), 5u);
    }
  }
}

// A link that fails under pppd is reconnected with the same credentials; a reset connection must not
// take the client down with SIGPIPE on the way.
TEST_F(ConnectionTest, DroppedTunnelReconnectsWithTheSameCredentials) {
  struct Case {
    const char* name;
    Exchange::End end;
    bool reset;
  };
  const Case kCases[] = {{"TLS close", Exchange::End::TlsClose, false},
                         {"TCP close without TLS close", Exchange::End::TcpClose, false},
                         {"TCP reset", Exchange::End::TcpClose, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cvtest::TestAppliance appliance;
    std::filesystem::remove(plan_ + ".runs");
    appliance.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie}));
    appliance.add(cvtest::epcNotServedReply());
    appliance.add(Exchange::reply(200, "OK", {}, paramsBody(Framing::Escaped)));
    auto log = std::make_shared<TunnelLog>();
    TunnelPlan plan;
    plan.bytesFromClient = 3000;
    plan.then = TunnelPlan::Then::Drop;
    plan.resetOnDrop = c.reset;
    Exchange tunnel = cvtest::tunnelExchange(plan, log);
    tunnel.end = c.end;
    appliance.add(std::move(tunnel));
    appliance.add(Exchange::reply(200, "OK"));
    appliance.add(Exchange::reply(200, "OK", {"X-ZN-message: Bad password"}));
    // pppd keeps sending after the drop, so writes meet the dead connection too.
    pppdPlan({"ipup=10.9.0.2 exchange=7:3000:8:0 exchange=9:200000:10:0 wait"});

    std::vector<std::string> a = {"-u", "alice", "-p", "secret", "-d", "LocalDomain", "--ppp=pppd", appliance.destination()};
    RunResult r = runBinary(CV_CLI_BINARY, a, options());
    EXPECT_EQ(r.termSignal, 0) << strsignal(r.termSignal);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;  // the second login was refused
    EXPECT_EQ(count(r.out, kReconnecting), 1u) << r.out;
    EXPECT_NE(clientLog().find("setCorvantisState:state = 4"), std::string::npos);
    EXPECT_EQ(lastState(), STATE_DISCONNECTED);  // after the refused second login
    std::vector<cvtest::RecordedRequest> requests = appliance.requests();
    ASSERT_GE(requests.size(), 6u);
    EXPECT_EQ(requests[4].head.substr(0, requests[4].head.find("\r\n")), kLogoutLine);
    EXPECT_EQ(requests[5].head.substr(0, requests[5].head.find("\r\n")), kLoginLine);
    EXPECT_EQ(requests[5].body, requests[0].body);
    EXPECT_NE(requests[0].body.find("username=alice&password=secret&domain=LocalDomain"), std::string::npos);
    // The driver stopped the pppd of the broken link.
    EXPECT_TRUE(waitForResult(1, "end 5")) << result(1);
  }
}

// pppd that stops reading and then ends must not leave the relay stuck in a write to its full line:
// its end is still classified, the link is logged out and the run ends.
TEST_F(ConnectionTest, PppdThatStopsReadingCannotWedgeTheRelay) {
  cvtest::TestAppliance appliance;
  appliance.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie}));
  appliance.add(cvtest::epcNotServedReply());
  appliance.add(Exchange::reply(200, "OK", {}, paramsBody(Framing::Escaped)));
  auto log = std::make_shared<TunnelLog>();
  TunnelPlan plan;
  // Far more than the line holds while nobody reads it.
  plan.unitsToClient.assign(400, std::string(1500, 'u'));
  appliance.add(cvtest::tunnelExchange(plan, log));
  appliance.add(Exchange::reply(200, "OK"));
  pppdPlan({"ipup=10.9.0.2 sleep=1500 exit=16"});

  std::vector<std::string> a = {"--no-reconnect", "-u", "alice", "-p", "secret", "-d", "LocalDomain", "--ppp=pppd",
                                appliance.destination()};
  RunOptions o = options();
  o.timeout = 30s;
  RunResult r = runBinary(CV_CLI_BINARY, a, o);
  EXPECT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(16)"), std::string::npos) << r.out;
  EXPECT_TRUE(waitForResult(1, "end 16")) << result(1);
  std::vector<cvtest::RecordedRequest> requests = appliance.requests();
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[4].head.substr(0, requests[4].head.find("\r\n")), kLogoutLine);
}

TEST_F(ConnectionTest, RefusedTunnelIsAFailureWithoutReconnect) {
  TunnelPlan plan;
  plan.refusal = "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n";
  addAttempt(plan);
  addAttempt();  // would be used by a reconnect
  pppdPlan({"wait"});
  RunResult r = run();
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: Connection failed: Session is invalid or expired\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kReconnecting), std::string::npos) << r.out;
  EXPECT_EQ(lastState(), STATE_DISCONNECTED);
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{kLoginLine, "GET /cgi-bin/sslvpnclient?epcversionquery=cvx HTTP/1.0",
                                      "GET /cgi-bin/sslvpnclient?launchplatform=mac&znProto=3&"
                                      "supportipv6=" +
                                          std::string(clientSystemSupportsIpv6() ? "yes" : "no") + " HTTP/1.0",
                                      kTunnelLine, kLogoutLine}));
  // The driver stopped pppd, which may not even have started when the refusal came.
  const pid_t pppd = static_cast<pid_t>(atoi(readFile("/etc/ppp/corvantisppp.pid").c_str()));
  ASSERT_GT(pppd, 0);
  EXPECT_TRUE(processGone(pppd)) << result(1);
}

TEST_F(ConnectionTest, SessionRefusalsAndMissingRoutesStopBeforeTheTunnel) {
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int exitCode;
    const char* printed;
  };
  const Case kCases[] = {
      {{"X-ZN-error: 1", "X-ZN-message: Too many sessions for this user"},
       paramsBody(Framing::Escaped),
       7,
       "Connection failure: Too many sessions for this user\n"},
      {{}, "SessionId = 42\ndns1 = 10.0.0.53\n", 5, "Connection failure: no routes found\n"},
      // The appliance's text reaches the terminal without what could drive it.
      {{"X-ZN-error: 1", "X-ZN-message: Refused\x1b[2J here"}, paramsBody(Framing::Escaped), 7,
       "Connection failure: Refused?[2J here\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.exitCode);
    cvtest::TestAppliance appliance;
    appliance.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie}));
    appliance.add(cvtest::epcNotServedReply());
    appliance.add(Exchange::reply(200, "OK", c.headers, c.body));
    appliance.add(Exchange::reply(200, "OK"));
    std::vector<std::string> a = {"-u", "alice", "-p", "secret", "-d", "LocalDomain", "--ppp=pppd", appliance.destination()};
    RunResult r = runBinary(CV_CLI_BINARY, a, options());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kReconnecting), std::string::npos) << r.out;
    ASSERT_TRUE(appliance.waitForRequests(4));
    EXPECT_EQ(appliance.requests().size(), 4u);
    EXPECT_EQ(appliance.request(3).head.substr(0, appliance.request(3).head.find("\r\n")), kLogoutLine);
  }
  EXPECT_TRUE(pppdArguments().empty()) << "pppd started";
}

TEST_F(ConnectionTest, ClientAddressThatIsOneOfOursEndsTheLink) {
  addAttempt();
  pppdPlan({"ipup=127.0.0.1 wait"});
  RunResult r = run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const size_t summary = r.out.find("Client IP Address: 127.0.0.1\n");
  const size_t conflict = r.out.find(
      "Corvantis IP Address conflict with local IP Address! Please check your network connection setting.\n");
  EXPECT_NE(summary, std::string::npos) << r.out;
  EXPECT_NE(conflict, std::string::npos) << r.out;
  EXPECT_LT(summary, conflict);
  EXPECT_NE(r.out.find("Terminating pppd...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kReconnecting), std::string::npos) << r.out;
  EXPECT_EQ(logouts(), 1u);
}

// Failures before anything is held: their result, no contact with the appliance, no reconnect.
TEST_F(ConnectionTest, EarlyFailuresEndTheRunWithTheirResult) {
  const std::string notExecutable = dir_.write("pppd", "not a program\n");
  // The per-user CA bundle's path must fit its buffer; no TLS context without it.
  std::string longHome = home_.path();
  while (longHome.size() < 300) longHome += "/" + std::string(40, 'h');
  std::filesystem::create_directories(longHome);
  struct Case {
    const char* name;
    std::string server;
    std::string home;
    bool pppdUnusable;
    int exitCode;
    std::string printed;
  };
  const Case kCases[] = {
      {"pppd not executable", appliance_.destination(), home_.path(), true, 4,
       "FATAL: You don't have permission to execute '/usr/sbin/pppd'\n"},
      {"unknown host", "no-such-host.invalid:443", home_.path(), false, 1,
       "ERROR: Could not resolve SSL VPN: no-such-host.invalid:443\n"},
      {"bracket not closed", "[::1", home_.path(), false, 1, "ERROR: Invalid IPv6 address: [::1\n"},
      {"no TLS context", appliance_.destination(), longHome, false, 3, "Could not initialize SSL Context\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(chain_->usePppd(c.pppdUnusable ? notExecutable : CV_FAKE_PPPD));
    RunOptions o = options();
    o.env.push_back({"HOME", c.home});
    RunResult r = runBinary(CV_CLI_BINARY, {"-u", "alice", "-p", "secret", "-d", "LocalDomain", "--ppp=pppd", c.server}, o);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kReconnecting), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SSL VPN logging out"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(appliance_.requests().empty());
  EXPECT_EQ(lastState(), STATE_DISCONNECTED);
}

// pppd failing before the link is up, when the appliance chose no mode, moves the preference to
// sync: the next attempt starts pppd with "sync".
// In the core's own process: the user changed the expired password during the login. The attempt
// ends right there (no logout, nothing more said) and tells the front end to start over, where the
// core once ended the whole process.
TEST_F(ConnectionTest, PasswordChangedDuringTheLoginEndsTheAttemptForAFreshStart) {
  class ChangingFrontEnd : public FrontEnd {
    bool offerPasswordChange(const char*, const char*, const PasswordChange&) override { return true; }
  } frontEnd;
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-pwdexpdays: -1", "X-ZN-maychangepwd: 1"}));
  addLogout();  // must stay unused
  initGlobalSettings();
  initClientCapabilities();
  std::optional<SecretBuffer> password = protectSecret("secret");
  ASSERT_TRUE(password);
  setFrontEnd(&frontEnd);
  char message[255] = {};
  testing::internal::CaptureStdout();
  const int result = launchCorvantisClient("alice", password->data(), password->size(), "LocalDomain",
                                           appliance_.destination().c_str(), nullptr, message, sizeof message);
  const std::string out = testing::internal::GetCapturedStdout();
  setFrontEnd(nullptr);
  EXPECT_EQ(result, LAUNCH_RELAUNCH);
  EXPECT_TRUE(gShouldDisconnect.load());
  EXPECT_TRUE(out.ends_with("Please relaunch Corvantis.\n")) << out;
  EXPECT_EQ(requestLines(), std::vector<std::string>{"POST /cgi-bin/userLogin HTTP/1.0"});
}

TEST_F(ConnectionTest, PppdFailingBeforeLinkUpSwitchesThePreferenceToSync) {
  addAttempt({}, false);
  addAttempt({}, true);
  pppdPlan({"exit=16", "exit=19"});
  RunResult r = run();
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_EQ(count(r.out, kReconnecting), 1u) << r.out;
  EXPECT_EQ(pppdArguments(), (std::vector<std::string>{"pppd call sslvpn mtu 1280 mru 1280",
                                                       "pppd call sslvpn mtu 1280 mru 1280 sync"}));
  EXPECT_NE(readFile(home_.file(".corvantis")).find("pppSync=true"), std::string::npos);
}

// The detached process runs the tunnel, answers to the link-up hook through the pid file and holds
// the single-instance lock.
TEST_F(ConnectionTest, DaemonModeKeepsWorkingAfterDetaching) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the detached process becomes our child
  TunnelPlan plan;
  plan.bytesFromClient = 5000;
  plan.unitsToClient = {cvtest::payloadBytes(32, 5000)};
  auto log = addAttempt(plan);
  pppdPlan({"ipup=10.9.0.2 exchange=31:5000:32:5000 wait"});

  ChildProcess starter(CV_CLI_BINARY, args({"-D"}), options());
  const pid_t starterPid = starter.pid();
  RunResult r = starter.wait();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Switching to daemon mode.  You won't see any more output,\nbut Corvantis is still running.\n"),
            std::string::npos)
      << r.out;

  ASSERT_TRUE(waitForResult(1, "exchange ")) << clientLog();
  EXPECT_NE(result(1).find("ipup started"), std::string::npos) << result(1);
  EXPECT_NE(result(1).find("exchange ok"), std::string::npos) << result(1);
  EXPECT_TRUE(log->waitExchanged());
  EXPECT_EQ(log->fromClient(), cvtest::payloadBytes(31, 5000));
  const pid_t daemonPid = static_cast<pid_t>(atoi(readFile("/etc/ppp/corvantis.pid").c_str()));
  ASSERT_GT(daemonPid, 0);
  EXPECT_NE(daemonPid, starterPid);
  EXPECT_EQ(readFile(kLockPath), std::to_string(daemonPid) + "\n");
  // The link-up run signals the detached process once its routes are in place.
  EXPECT_TRUE(waitForLog("setCorvantisState:state = 1")) << clientLog();

  RunResult second = runBinary(CV_CLI_BINARY, args(), options());
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.err, kAnotherInstance);

  kill(daemonPid, SIGTERM);
  auto status = waitWithDeadline(daemonPid, 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(result(1).find("end 5"), std::string::npos) << result(1);
  EXPECT_NE(result(1).find("ip-up exit 0"), std::string::npos) << result(1);
  EXPECT_EQ(logouts(), 1u);
}

// What the link-up run installs for the session and the link-down run takes away, as the kernel and
// /etc/resolv.conf show them while the client runs and after it ended.
TEST_F(ConnectionTest, LinkUpInstallsTheSessionsRoutesAndDnsAndLinkDownRemovesThem) {
  addLogin();
  addParams("SessionId = 42\nRoute = 10.20.0.0/255.255.0.0\ndns1 = 10.0.0.53\ndnsSuffixes = corp.example\n");
  addTunnel({}, false);
  addLogout();
  pppdPlan({"ipup=10.9.0.2 wait"});

  ChildProcess client(CV_CLI_BINARY, args({"--no-reconnect"}), options());
  ASSERT_TRUE(client.waitForOutput(kConnected)) << client.out() << client.err();
  EXPECT_TRUE(hasLineStarting(ipLines("route show"), "10.20.0.0/16 via 10.9.0.2 dev ppp0"));
  EXPECT_EQ(readFile("/etc/resolv.conf"), "nameserver 10.0.0.53\nnameserver 192.168.1.1\nsearch corp.example home.lan\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/cvSettings"));
  // The hook run logs into the client's log.
  EXPECT_NE(clientLog().find("ppp_interface_up:Sending SIGUSR1 to CV PID"), std::string::npos);

  kill(client.pid(), SIGINT);
  RunResult r = client.wait();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(result(1).find("ip-down exit 0"), std::string::npos) << result(1);
  EXPECT_FALSE(hasLineStarting(ipLines("route show"), "10.20.0.0/16"));
  EXPECT_EQ(readFile("/etc/resolv.conf"), kLocalResolvConf);
  EXPECT_EQ(readFile("/etc/ppp/sslvpn.clientip"), "\n");
}

// A hand-off file that cannot be written fresh ends the attempt before pppd starts.
TEST_F(ConnectionTest, HandOffFileThatCannotBeWrittenStopsTheAttempt) {
  ASSERT_EQ(mkdir("/tmp/cvSettings", 0700), 0);
  addLogin();
  addParams(paramsBody(Framing::Escaped));
  addLogout();
  RunResult r = run();
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: Cannot replace the settings file /tmp/cvSettings: Is a directory."), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Connection failure\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kReconnecting), std::string::npos) << r.out;
  EXPECT_TRUE(pppdArguments().empty()) << "pppd started";
  EXPECT_EQ(requestLines().back(), kLogoutLine);
}

// The endpoint check after the login: a host that the appliance refuses, or whose check fails,
// ends the attempt with result 8, before the session parameters, without reconnecting, and is
// logged out.
TEST_F(ConnectionTest, EndpointCheckThatFailsEndsTheAttemptWithResult8) {
  struct Case {
    const char* name;
    bool programAgent;  // the appliance serves the first generation, installed with a plan that breaks it
    const char* verdict;  // null: no report is sent
    bool packageMissing;
    const char* printed;
  };
  const Case kCases[] = {
      {"blocked", false, "block", false, "EPC: End Point Security check failed, see log for more detail\n"},
      {"quarantined", false, "quarantine", false, "Started EPC checking...\n"},
      {"agent cannot be installed", false, nullptr, true, "EPC: failed to download EPC agent file\n"},
      {"condition cannot be judged", true, nullptr, false, "Started EPC checking...\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.file(".quenzor"));
    if (c.programAgent)
      cvtest::installAgentProgram(home_.file(".quenzor/EPC"), "2.0", "exit 9 OPSWATAV\n");
    else if (!c.packageMissing)
      cvtest::installAgentLibrary(home_.file(".quenzor/EPC"), "4.3.10", "");
    cvtest::TestAppliance appliance;
    appliance.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie}));
    appliance.add(cvtest::epcVersionReply(c.programAgent ? "2.0" : "4.3.10", !c.programAgent));
    if (c.packageMissing) {
      appliance.add(Exchange::reply(404, "Not Found", {}, "<html>no</html>"));
    } else {
      appliance.add(cvtest::epcPolicyReply({.allow = "{Office:[Literal,OPSWATAV,1,Demo AV]}"}));
      if (c.verdict) appliance.add(cvtest::epcVerdictReply(c.verdict));
    }
    appliance.add(Exchange::reply(200, "OK"));  // the logout
    RunResult r = runBinary(CV_CLI_BINARY, {"-u", "alice", "-p", "secret", "-d", "LocalDomain", "--ppp=pppd", appliance.destination()},
                            options());
    EXPECT_EQ(r.exitCode, 8) << r.out;
    EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kReconnecting), std::string::npos) << r.out;
    const std::vector<cvtest::RecordedRequest> requests = appliance.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().head.substr(0, requests.back().head.find("\r\n")), kLogoutLine);
    for (const auto& request : requests)
      EXPECT_EQ(request.head.find("launchplatform"), std::string::npos) << "no session parameters after a refusal";
  }
  EXPECT_NE(clientLog().find("EPC check failed!"), std::string::npos) << "said for the condition that failed to judge";
  EXPECT_TRUE(pppdArguments().empty()) << "pppd started";
}

// A passed check whose policy asks for recurring checks arms their timer for the session.
TEST_F(ConnectionTest, PassedEndpointCheckArmsTheRecurringCheck) {
  cvtest::installAgentLibrary(home_.file(".quenzor/EPC"), "4.3.10", "holds OPSWATAV\n");
  appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kSwapCookie}));
  appliance_.add(cvtest::epcVersionReply("4.3.10", true));
  appliance_.add(cvtest::epcPolicyReply(
      {.allow = "{Office:[Literal,OPSWATAV,1,Demo AV]}", .recurringMode = 1, .recurringPeriod = 5}));
  appliance_.add(cvtest::epcVerdictReply("pass"));
  addParams(paramsBody(Framing::Escaped));
  addTunnel({}, false);
  addLogout();
  pppdPlan({"exit=19"});
  RunResult r = run();
  EXPECT_EQ(r.exitCode, 4) << r.out;
  EXPECT_NE(clientLog().find("EPC: End Point Security check successful"), std::string::npos);
  EXPECT_NE(clientLog().find("EPC: recurring check every 5 minutes"), std::string::npos);
  const std::vector<std::string> lines = requestLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[3].starts_with("GET /cgi-bin/epcs?checkfailed=false&logoutneeded=false&")) << lines[3];
  EXPECT_EQ(lines[5], kTunnelLine);
}

// ---- A hostile appliance, the client run through sudo by a user

// The appliance's post-connection script: a command with extra shell words in its arguments, which
// runs (running them is the feature) but as the user who ran sudo, never as root, and without the
// client's environment. With --no-scripts it does not run at all.
class SudoConnectionTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    if (IsSkipped()) return;
    users_ = std::make_unique<cvtest::LocalUserDatabase>(home_.path());
    ASSERT_TRUE(users_->ok());
    ASSERT_TRUE(cvtest::giveTreeTo(home_.path(), cvtest::kUserUid, cvtest::kUserGid));
  }
  RunOptions sudoOptions() const {
    RunOptions o = options();
    for (auto& [name, value] : cvtest::sudoEnvironment()) o.env.push_back({name, value});
    return o;
  }
  std::unique_ptr<cvtest::LocalUserDatabase> users_;
};

TEST_F(SudoConnectionTest, ApplianceScriptRunsAsTheUserWithACleanEnvironmentOrNotAtAll) {
  const std::string params = paramsBody(Framing::Escaped) +
                             "scriptPath = echo\n"
                             "scriptArgs = x; id -u > /tmp/PWN; id -G > /tmp/PWN.groups; env > /tmp/PWN.env\n";
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "--no-scripts" : "scripts allowed");
    std::filesystem::remove(plan_ + ".runs");
    std::filesystem::remove(plan_ + ".result.1");
    addLogin();
    addParams(params);
    addTunnel({}, false);
    addLogout();
    pppdPlan({"linkup=10.9.0.2 wait"});
    ChildProcess client(CV_CLI_BINARY, args(refused ? std::vector<std::string>{"--no-scripts"} : std::vector<std::string>{}),
                        sudoOptions());
    ASSERT_TRUE(client.waitForOutput(kConnected)) << client.out() << client.err();
    // The script writes its environment last; a refused one is refused where it would have started.
    if (!refused)
      EXPECT_TRUE(cvtest::waitUntil([] { return readFile("/tmp/PWN.env").find("PATH=") != std::string::npos; }));
    else
      EXPECT_TRUE(client.waitForOutput("Script from the appliance not run")) << client.out();
    kill(client.pid(), SIGINT);
    RunResult r = client.wait();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    if (refused) {
      EXPECT_FALSE(cvtest::exists("/tmp/PWN"));
      EXPECT_NE(r.out.find("Script from the appliance not run (scripts are turned off): echo\n"), std::string::npos)
          << r.out;
      continue;
    }
    EXPECT_EQ(cvtest::ownerOf("/tmp/PWN"), static_cast<long>(cvtest::kUserUid));
    EXPECT_EQ(readFile("/tmp/PWN"), std::to_string(cvtest::kUserUid) + "\n");
    EXPECT_EQ(readFile("/tmp/PWN.groups"),
              std::to_string(cvtest::kUserGid) + " " + std::to_string(cvtest::kUserExtraGid) + "\n");
    const std::string env = readFile("/tmp/PWN.env");
    EXPECT_NE(env.find("HOME=" + home_.path() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("USER=alice\n"), std::string::npos) << env;
    for (const char* leaked : {"SUDO_UID=", "CV_FAKE_PPPD_PLAN=", "CVLOGPRIORITY="})
      EXPECT_EQ(env.find(leaked), std::string::npos) << leaked << " reached the script:\n" << env;
    for (const char* file : {"/tmp/PWN", "/tmp/PWN.groups", "/tmp/PWN.env"}) std::filesystem::remove(file);
  }
}

// Another user writes a process of its own into pppd's pid file (which every user may write):
// Ctrl-C still ends our pppd at once with SIGTERM, and the other process gets nothing.
TEST_F(ConnectionTest, ForeignPidInThePppdPidFileNeitherStallsNorRedirectsTheStop) {
  addAttempt();
  pppdPlan({"linkup=10.9.0.2 wait"});
  const pid_t stranger = sleepingChild();
  RunOptions o = options();
  o.timeout = 30s;  // the stop must not wait for pppd's kill time-out
  ChildProcess client(CV_CLI_BINARY, args(), o);
  ASSERT_TRUE(client.waitForOutput(kConnected)) << client.out() << client.err();
  ASSERT_EQ(chmod(kPppdPidFile, 0666), 0);
  EXPECT_EQ(cvtest::runAs(cvtest::kAttackerUid, cvtest::kAttackerGid, [&] {
              std::ofstream(kPppdPidFile, std::ios::trunc) << stranger << "\n";
              return 0;
            }),
            0);
  kill(client.pid(), SIGINT);
  RunResult r = client.wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(result(1).find("end 5"), std::string::npos) << "pppd was not ended by our SIGTERM: " << result(1);
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "the other process was signalled";
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

// The appliance's message with terminal control sequences (a window title, a screen clear) and
// format directives: the terminal gets it through the printable rule, the log as escaped data, and
// nothing is taken as a format.
TEST_F(ConnectionTest, HostileLoginMessageNeitherDrivesTheTerminalNorFormatsTheLog) {
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-message: \x1b]0;owned\x07\x1b[2JBad %s%n password"}));
  appliance_.add(Exchange::reply(200, "OK"));
  RunResult r = run({"--no-reconnect"});
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_NE(r.out.find("Authentication failure: ?]0;owned??[2JBad %s%n password\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  const std::string log = clientLog();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
  EXPECT_NE(log.find("]0;owned"), std::string::npos) << log;
  EXPECT_NE(log.find("[2JBad %s%n password"), std::string::npos) << log;
}

}  // namespace
