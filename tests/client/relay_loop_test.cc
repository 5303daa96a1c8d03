// The relay loop in this process, between the stand-in pppd (bind-mounted over /usr/sbin/pppd in the
// test's own namespace, started as the driver starts it) and the test appliance's tunnel.
#include "core/client/relay_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/front_end.h"
#include "core/session/session_token.h"
#include "core/base/ossl_ptr.h"
#include "core/client/disconnect.h"
#include "core/client/pppd_child.h"
#include "core/client/settings.h"
#include "core/client/signals.h"
#include "core/profiles/password_protection.h"
#include "core/session/tls_channel.h"
#include "tests/client/child_helpers.h"
#include "tests/client/private_mounts.h"
#include "tests/support/fake_pppd/payload.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"
#include "tests/support/tunnel_peer.h"
#include "tests/support/wait_until.h"

namespace {

using cvtest::Framing;
using cvtest::TunnelLog;
using cvtest::TunnelPlan;
using namespace std::chrono_literals;

constexpr const char* kToken = "token123";

// ---- DNS answers as pppd would get them: PPP address/control, protocol 0x0021, IPv4, UDP, DNS.

struct DnsUnit {
  int rcode = 3;
  int sourcePort = 53;
  bool answer = true;
  int protocol = 17;
  int headerWords = 5;
  bool leadingFlag = false;
  uint16_t ipId = 0x1234;
};

std::string dnsUnit(const DnsUnit& d) {
  std::string u;
  auto put = [&](std::initializer_list<int> bytes) {
    for (int b : bytes) u.push_back(static_cast<char>(b));
  };
  if (d.leadingFlag) put({0x7E});
  put({0xFF, 0x03, 0x00, 0x21});
  put({0x40 | d.headerWords, 0, 0, 60, d.ipId >> 8, d.ipId & 0xFF, 0, 0, 64, d.protocol, 0, 0});
  put({10, 0, 0, 1, 10, 9, 0, 2});
  for (int i = 5; i < d.headerWords; ++i) put({1, 1, 1, 1});  // options (no-ops)
  put({d.sourcePort >> 8, d.sourcePort & 0xFF, 0xC3, 0x50, 0, 28, 0, 0});
  put({0xAB, 0xCD, d.answer ? 0x81 : 0x01, 0x80 | d.rcode, 0, 1, 0, 0, 0, 0, 0, 0});
  put({3, 'w', 'w', 'w', 0, 0, 1, 0, 1});
  return u;
}

bool isDnsError(const std::string& unit) {
  return isDnsErrorAnswer(reinterpret_cast<const unsigned char*>(unit.data()), static_cast<int>(unit.size()));
}

TEST(DnsErrorAnswer, OnlyUdpAnswersFromPort53WithAnErrorCode) {
  // An escaped ID byte: the stepper counts the pair as one byte, so the fields behind it are found.
  std::string escapedId = dnsUnit({.ipId = 0x007E});
  escapedId.replace(4 + 5, 1, "\x7D\x5E");
  std::string brokenEscape = dnsUnit({});
  brokenEscape.replace(4 + 5, 1, "\x7D\x30");
  const std::string full = dnsUnit({});

  struct Case {
    const char* name;
    std::string unit;
    bool want;
  };
  const Case kCases[] = {
      {"name error (3)", dnsUnit({.rcode = 3}), true},
      {"server failure (2) behind a flag byte", dnsUnit({.rcode = 2, .leadingFlag = true}), true},
      {"no error", dnsUnit({.rcode = 0}), false},
      {"IP options move the UDP header", dnsUnit({.rcode = 5, .headerWords = 6}), true},
      {"long IP options before a short answer", dnsUnit({.rcode = 3, .headerWords = 8}), true},
      {"escape pair inside the IP header", escapedId, true},
      {"broken escape ends the check", brokenEscape, false},
      {"a query, not an answer", dnsUnit({.answer = false}), false},
      {"another source port", dnsUnit({.sourcePort = 5353}), false},
      {"TCP", dnsUnit({.protocol = 6}), false},
      {"cut before the DNS flags", full.substr(0, 4 + 20 + 8 + 2), false},
      {"cut inside the IP header", full.substr(0, 10), false},
      {"IPv6 protocol number", std::string("\xFF\x03\x00\x57", 4) + full.substr(4), false},
      {"empty", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDnsError(c.unit), c.want);
  }
}

// ---- Cutting pppd's async byte stream into units

TEST(NextPppdUnitLength, CutsAfterTheLastFlagWithinTheLongestUnit) {
  // `length` bytes of 0x11 with flags at the given offsets.
  auto stream = [](size_t length, std::initializer_list<size_t> flags) {
    std::string s(length, '\x11');
    for (size_t at : flags) s[at] = '\x7E';
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
    int want;
  };
  const Case kCases[] = {
      {"short enough: all of it, flags or not", stream(900, {10, 899}), 900},
      {"exactly the longest unit", stream(kMaxPppdUnit, {5}), kMaxPppdUnit},
      {"no flag: cut at the longest unit", stream(5000, {}), kMaxPppdUnit},
      {"the last of several flags in range", stream(5000, {100, 1000, 1600}), 1001},
      {"a flag on the last byte in range", stream(5000, {kMaxPppdUnit - 1}), kMaxPppdUnit},
      {"a flag just past the range does not count", stream(5000, {kMaxPppdUnit}), kMaxPppdUnit},
      {"a frame's opening flag alone is no place to cut", stream(5000, {0}), kMaxPppdUnit},
      {"a flag right after the opening one", stream(5000, {0, 1}), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextPppdUnitLength(c.data.data(), static_cast<int>(c.data.size())), c.want);
  }
}

// ---- SIGPIPE

TEST(CatchSigpipe, WritesToAResetPeerFailAndChildrenKeepTheDefault) {
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &original), 0);
  signal(SIGPIPE, SIG_DFL);
  catchSigpipe();

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(write(fds[0], "x", 1), -1);  // still alive to see it
  EXPECT_EQ(errno, EPIPE);
  close(fds[0]);

  // A program started from here dies of SIGPIPE as usual (an ignored signal would stay ignored).
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", "kill -PIPE $$; exit 0", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto status = waitWithDeadline(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << *status;

  // A handler someone else installed (the Java VM's) stays.
  struct sigaction custom {};
  custom.sa_handler = [](int) {};
  sigaction(SIGPIPE, &custom, nullptr);
  catchSigpipe();
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, custom.sa_handler);
  sigaction(SIGPIPE, &original, nullptr);
}

// ---- The loop itself

// The appliance never gets a unit longer than pppd's longest frame with its framing, however much a
// read from pppd returned.
void expectUnitsWithinLimit(const std::vector<std::string>& units) {
  EXPECT_FALSE(units.empty());
  size_t longest = 0;
  for (const std::string& u : units) longest = std::max(longest, u.size());
  EXPECT_LE(longest, static_cast<size_t>(kMaxPppdUnit));
}

class RecordingFrontEnd : public FrontEnd {
 public:
  void notifyAuthFailure(const char* message) override { notices.emplace_back(message); }
  std::vector<std::string> notices;
};

sigset_t clientSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGUSR1, SIGCHLD, SIGTERM, SIGINT, SIGALRM}) sigaddset(&set, s);
  return set;
}

class RelayLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isolated()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
    initGlobalSettings();
    initClientCapabilities();
    gSettings.pppFrameEncoded = 1;
    gShouldDisconnect = false;
    gPppdExitStatus = -1;
    g_pppd_pid = -1;
    mainThread_ = pthread_self();
    connectionCancel().reset();

    // The client's signals must reach this thread, which runs the loop: the appliance's threads
    // start with them blocked.
    sigset_t set = clientSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    appliance_ = std::make_unique<cvtest::TestAppliance>();
    ASSERT_TRUE(installSignalHandlers());
    catchSigpipe();

    pppd_ = std::make_unique<TestMount>(TestMount::bind(CV_FAKE_PPPD, kPppdProgram));
    ASSERT_TRUE(pppd_->ok());
    // Ending a link writes the monitor program's stop request under /run.
    run_ = std::make_unique<TestMount>(TestMount::tmpfs("/run"));
    ASSERT_TRUE(run_->ok());
    std::ofstream("/etc/ppp/peers/sslvpn") << "noauth\n";
    std::ofstream("/etc/ppp/corvantis.pid") << getpid() << "\n";
    plan_ = dir_.file("plan");
    setenv("CV_FAKE_PPPD_PLAN", plan_.c_str(), 1);

    std::optional<SessionToken> token = SessionToken::fromDecoded(kToken);
    ASSERT_TRUE(token);
    token_ = std::move(*token);
    ctx_.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx_);
    setFrontEnd(&frontEnd_);
  }

  void TearDown() override {
    setFrontEnd(nullptr);
    for (std::thread& t : watchers_) t.join();
    connectionCancel().reset();
    // A stand-in the loop left running.
    if (childPid_ > 0) {
      kill(childPid_, SIGKILL);
      waitpid(childPid_, nullptr, 0);
    }
    unsetenv("CV_FAKE_PPPD_PLAN");
  }

  // Runs `fn` on a thread of its own that never takes the client's signals.
  void watch(std::function<void()> fn) {
    watchers_.emplace_back([fn = std::move(fn)] {
      sigset_t set = clientSignals();
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      fn();
    });
  }
  // What the driver does on SIGTERM, aimed at the loop's thread.
  void stopClient(int sig = SIGTERM) { pthread_kill(mainThread_, sig); }

  std::string result() const { return readFile(plan_ + ".result.1"); }
  bool waitForResult(const std::string& fact) const {
    return cvtest::waitUntil([&] { return result().find(fact) != std::string::npos; });
  }

  // Serves one tunnel: the stand-in runs `pppdPlan`, the appliance `plan`. Returns how the loop
  // ended; stdout of the loop is in out_.
  // With pppdEndsFirst the stand-in has ended and its SIGCHLD has been handled (flag and wake both
  // set) before the loop starts, as happens when the client is slow to get there.
  RelayEnd runTunnel(const std::string& pppdPlan, TunnelPlan plan, const SessionToken* token = nullptr,
                     bool pppdEndsFirst = false) {
    std::ofstream(plan_) << pppdPlan << "\n";
    plan.expectedRequest = cvtest::tunnelRequestText(kToken, isPppSyncEnabled(), plan.framing);
    appliance_->add(cvtest::tunnelExchange(plan, log_));
    conn_.reset(get_ssl_conn(ctx_.get(), appliance_->destination().c_str()));
    EXPECT_TRUE(conn_);
    int master = -1, slave = -1;
    EXPECT_TRUE(openPppPty(&master, &slave));
    childPid_ = forkPppdChild(master, slave);
    g_pppd_pid = childPid_;
    kill(childPid_, SIGCONT);
    if (pppdEndsFirst) {
      EXPECT_TRUE(cvtest::waitUntil([&] {  // ended, not yet reaped
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(childPid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
               info.si_pid == childPid_;
      }));
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);  // the pending SIGCHLD is handled here
      pthread_sigmask(SIG_BLOCK, &chld, nullptr);
    }
    testing::internal::CaptureStdout();
    RelayEnd end = mainLoop(master, slave, token ? *token : token_, conn_.get());
    out_ = testing::internal::GetCapturedStdout();
    master_.reset(master);                 // kept open until the stand-in is ended, as the driver does
    if (g_pppd_pid == -1) childPid_ = -1;  // reaped by the loop
    return end;
  }

  // For another tunnel in the same test: the stand-in's files start over, as do the link's flags.
  void freshTunnel() {
    for (const char* kind : {".runs", ".result.1", ".capture.1"}) std::filesystem::remove(plan_ + kind);
    log_ = std::make_shared<TunnelLog>();
    frontEnd_.notices.clear();
    gShouldDisconnect = false;
    gPppdExitStatus = -1;
  }

  // Ends a stand-in the loop left running; its exit status.
  int endStandIn() {
    EXPECT_TRUE(waitForResult("ldisc"));  // started, so the signal meets the stand-in and not its launcher
    kill(childPid_, SIGTERM);
    auto status = waitWithDeadline(childPid_);
    master_.reset();
    childPid_ = -1;
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  TempDir dir_;
  cvtest::HomeDir home_;
  std::string plan_;
  std::unique_ptr<cvtest::TestAppliance> appliance_;
  std::unique_ptr<TestMount> pppd_;
  std::unique_ptr<TestMount> run_;
  SslCtxPtr ctx_;
  SslConnPtr conn_;
  SessionToken token_;
  std::shared_ptr<TunnelLog> log_ = std::make_shared<TunnelLog>();
  RecordingFrontEnd frontEnd_;
  pthread_t mainThread_{};
  pid_t childPid_ = -1;
  UniqueFd master_;
  std::vector<std::thread> watchers_;
  std::string out_;
};

TEST_F(RelayLoopTest, PayloadsCrossIntactAndTheCountersCountTheRightBytes) {
  for (Framing framing : {Framing::Escaped, Framing::LengthPrefixed}) {
    SCOPED_TRACE(framing == Framing::Escaped ? "escaped" : "length-prefixed");
    freshTunnel();  // the second one as after a reconnect
    gSettings.pppFrameEncoded = framing == Framing::Escaped ? 1 : 0;
    constexpr size_t kUp = 150000, kDown = 120000;
    TunnelPlan plan;
    plan.framing = framing;
    // Units of every size up to a full frame; together they are the stream pppd must see.
    cvtest::PayloadRng sizes(7);
    const std::string down = cvtest::payloadBytes(2, kDown);
    for (size_t at = 0; at < down.size();) {
      size_t n = std::min(sizes.between(1, 1500), down.size() - at);
      plan.unitsToClient.push_back(down.substr(at, n));
      at += n;
    }
    plan.bytesFromClient = kUp;

    std::atomic<int64_t> rx{-1}, tx{-1};
    watch([&] {
      if (waitForResult("exchange ") && log_->waitExchanged()) {
        rx = gRxBytes.load();
        tx = gTxBytes.load();
      }
      stopClient();
    });
    gRxBytes = 0;
    gTxBytes = 0;
    RelayEnd end = runTunnel("linkup=10.9.0.2 exchange=1:150000:2:120000 wait", plan);
    for (std::thread& t : watchers_) t.join();
    watchers_.clear();

    EXPECT_EQ(end, RelayEnd::Orderly);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(SSL_get_fd(conn_.get()), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0) << "small frames would wait for the kernel to coalesce them";
    EXPECT_TRUE(log_->requestMatched()) << log_->request();
    EXPECT_NE(result().find("exchange ok"), std::string::npos) << result();
    EXPECT_EQ(log_->fromClient(), cvtest::payloadBytes(1, kUp));
    expectUnitsWithinLimit(log_->unitsFromClient());
    // Received: everything as it came over TLS, framing included; sent: pppd's bytes as read.
    EXPECT_EQ(rx.load(), static_cast<int64_t>(log_->rawBytesToClient()));
    EXPECT_GT(rx.load(), static_cast<int64_t>(kDown));
    EXPECT_EQ(tx.load(), static_cast<int64_t>(kUp));
    EXPECT_NE(out_.find(framing == Framing::Escaped ? "Using old PPP frame encoding mechanism\n"
                                                    : "Using new PPP frame encoding mechanism\n"),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find("Using PPP async mode \nConnecting tunnel...\n"), std::string::npos) << out_;
    // The stop request ended pppd (status 5, no warning after our own request), which was reaped.
    EXPECT_NE(out_.find("Terminating pppd...\n"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("WARNING"), std::string::npos) << out_;
    EXPECT_NE(result().find("end 5"), std::string::npos) << result();
    EXPECT_EQ(g_pppd_pid.load(), -1);
    EXPECT_EQ(gPppdExitStatus.load(), 0);
    EXPECT_TRUE(gShouldDisconnect.load());
    EXPECT_EQ(gRxBytes.load(), 0);  // the link's counters end with pppd
    EXPECT_EQ(getCorvantisState(), STATE_DISCONNECTING);
  }
}

// pppd failing before its link came up makes synchronous PPP the preference, whether the loop first
// sees its line fail or first handles its SIGCHLD (and then finds the wake that signal also left).
TEST_F(RelayLoopTest, PppdEndingBeforeTheLoopStillSwitchesThePreferenceToSync) {
  gSettings.pppSync = 0;
  gSettings.pppMode = 0;
  EXPECT_EQ(runTunnel("exit=16", TunnelPlan{}, nullptr, /*pppdEndsFirst=*/true), RelayEnd::Orderly);
  EXPECT_EQ(gSettings.pppSync, 1);
  gSettings.pppSync = 0;
}

TEST_F(RelayLoopTest, HttpStatusAsFirstDataRefusesTheTunnel) {
  struct Case {
    const char* answer;
    const char* printed;
    const char* notice;
  };
  const Case kCases[] = {
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
       "ERROR: Connection failed: Session is invalid or expired\n", "Connection failed: Session is invalid or expired"},
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n\r\n",
       "ERROR: Connection failed: Service Unavailable (503)\n", "Connection failed: Service Unavailable (503)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    freshTunnel();
    TunnelPlan plan;
    plan.refusal = c.answer;
    EXPECT_EQ(runTunnel("wait", plan), RelayEnd::Refused);
    EXPECT_NE(out_.find(c.printed), std::string::npos) << out_;
    EXPECT_EQ(frontEnd_.notices, std::vector<std::string>{c.notice});
    EXPECT_TRUE(gShouldDisconnect.load());
    // Leaving this way does not wait for pppd; the driver stops it.
    EXPECT_EQ(out_.find("Terminating pppd..."), std::string::npos) << out_;
    EXPECT_EQ(endStandIn(), 5);
    conn_.reset();
  }
}

TEST_F(RelayLoopTest, HttpStatusLaterInTheStreamIsData) {
  const std::string status = "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n";
  TunnelPlan plan;
  plan.unitsToClient = {"first", status};
  watch([&] {
    cvtest::waitUntil([&] { return readFile(plan_ + ".capture.1").size() >= 5 + status.size(); });
    stopClient(SIGINT);
  });
  EXPECT_EQ(runTunnel("capture wait", plan), RelayEnd::Orderly);
  EXPECT_EQ(readFile(plan_ + ".capture.1"), "first" + status);
  EXPECT_TRUE(frontEnd_.notices.empty());
  EXPECT_EQ(out_.find("Connection failed"), std::string::npos) << out_;
}

TEST_F(RelayLoopTest, PreferRemoteDropsDnsErrorAnswersOnlyRemoteKeepsThem) {
  const std::string nameError = dnsUnit({.rcode = 3});
  const std::string fine = dnsUnit({.rcode = 0});
  const std::string failureAfterFlag = dnsUnit({.rcode = 2, .leadingFlag = true});
  const std::string query = dnsUnit({.answer = false});
  const std::string marker = "end-of-test";
  struct Case {
    int dnsMode;
    std::string want;
  };
  const Case kCases[] = {
      {0, fine + query + marker},
      {1, nameError + fine + failureAfterFlag + query + marker},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dnsMode);
    freshTunnel();
    gSettings.dnsMode = c.dnsMode;
    TunnelPlan plan;
    plan.unitsToClient = {nameError, fine, failureAfterFlag, query, marker};
    watch([&] {
      cvtest::waitUntil([&] { return readFile(plan_ + ".capture.1").ends_with(marker); });
      stopClient();
    });
    EXPECT_EQ(runTunnel("capture wait", plan), RelayEnd::Orderly);
    for (std::thread& t : watchers_) t.join();
    watchers_.clear();
    EXPECT_EQ(readFile(plan_ + ".capture.1"), c.want);
  }
}

// A pppd busy sending does not read its line, while the appliance has much to send it. The
// appliance's data must wait without holding up pppd's: a relay that waited for pppd to make room
// would never read what pppd waits to hand over.
TEST_F(RelayLoopTest, PppdBusySendingIsNotHeldUpByTheApplianceData) {
  for (Framing framing : {Framing::Escaped, Framing::LengthPrefixed}) {
    SCOPED_TRACE(framing == Framing::Escaped ? "escaped" : "length-prefixed");
    freshTunnel();
    gSettings.pppFrameEncoded = framing == Framing::Escaped ? 1 : 0;
    constexpr size_t kUp = 400000, kDown = 300000;
    const std::string down = cvtest::payloadBytes(8, kDown);
    TunnelPlan plan;
    plan.framing = framing;
    for (size_t at = 0; at < down.size(); at += 1500) plan.unitsToClient.push_back(down.substr(at, 1500));
    plan.bytesFromClient = kUp;
    watch([&] {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while ((result().find("send ") == std::string::npos || readFile(plan_ + ".capture.1").size() < kDown) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      log_->waitExchanged(5s);
      stopClient();
    });
    EXPECT_EQ(runTunnel("capture send=9:400000 wait", plan), RelayEnd::Orderly);
    for (std::thread& t : watchers_) t.join();
    watchers_.clear();
    EXPECT_NE(result().find("send ok"), std::string::npos) << result();
    EXPECT_TRUE(readFile(plan_ + ".capture.1") == down);
    EXPECT_TRUE(log_->fromClient() == cvtest::payloadBytes(9, kUp));
    expectUnitsWithinLimit(log_->unitsFromClient());
  }
}

// TLS 1.3 session tickets and a key update arrive while pppd has data: the loop must not wait for
// application data inside OpenSSL, or pppd's bytes (which the appliance waits for) never leave.
TEST_F(RelayLoopTest, TlsRecordsWithoutDataDoNotHoldUpPppd) {
  TunnelPlan plan;
  plan.tlsRecordsFirst = true;
  plan.bytesFromClient = 3000;
  plan.unitsToClient = {cvtest::payloadBytes(4, 2000)};
  watch([&] {
    if (waitForResult("exchange ")) log_->waitExchanged();
    stopClient();
  });
  EXPECT_EQ(runTunnel("sleep=500 exchange=3:3000:4:2000 wait", plan), RelayEnd::Orderly);
  EXPECT_TRUE(log_->waitExchanged(0s));
  EXPECT_FALSE(log_->timedOut());
  EXPECT_NE(result().find("exchange ok"), std::string::npos) << result();
  EXPECT_EQ(log_->fromClient(), cvtest::payloadBytes(3, 3000));
}

TEST_F(RelayLoopTest, FailedTlsWriteEndsTheTunnelLikeAReadError) {
  TunnelPlan plan;
  plan.bytesFromClient = 1;
  plan.ignoreClientClose = true;
  plan.limit = 15s;
  watch([&] {
    // Once the request is in, no write on this connection can succeed any more.
    if (appliance_->waitForRequests(1)) shutdown(SSL_get_fd(conn_.get()), SHUT_WR);
  });
  EXPECT_EQ(runTunnel("sleep=300 exchange=5:20000:6:0 wait", plan), RelayEnd::LinkFailure);
  EXPECT_FALSE(gShouldDisconnect.load()) << "a broken link may be reconnected";
  EXPECT_EQ(out_.find("Terminating pppd..."), std::string::npos) << out_;
  EXPECT_EQ(endStandIn(), 5);
}

TEST_F(RelayLoopTest, PppdThatIgnoresTheStopRequestIsKilledAfterTheWaits) {
  relay_internal::timing().pppdKillWaits = 3;
  relay_internal::timing().pppdWaitMs = 100;
  watch([&] {
    waitForResult("linkup sent");
    std::this_thread::sleep_for(200ms);
    stopClient(SIGINT);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runTunnel("ignoreterm linkup=10.9.0.2 wait", TunnelPlan{}), RelayEnd::Orderly);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_NE(out_.find("Terminating pppd...\n"), std::string::npos) << out_;
  auto status = waitWithDeadline(childPid_);
  childPid_ = -1;
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

// The GUI's disconnect comes from another thread while the tunnel runs. The tunnel ends at once,
// even though this pppd ignores the SIGTERM it gets: after a cancel nothing waits for pppd (it is
// left to end on its own, and its link-down hook with it), so the loop neither reaps nor kills it.
TEST_F(RelayLoopTest, DisconnectFromAnotherThreadEndsTheTunnelWithoutWaitingForPppd) {
  watch([&] {
    waitForResult("linkup sent");
    std::this_thread::sleep_for(200ms);
    (void)disconnect();
  });
  EXPECT_EQ(runTunnel("ignoreterm linkup=10.9.0.2 wait", TunnelPlan{}), RelayEnd::Orderly);
  ASSERT_GT(childPid_, 0) << "the loop waited until pppd ended";
  // Still running, it ends as pppd does on SIGINT; one the loop had killed would show SIGKILL.
  kill(childPid_, SIGINT);
  auto status = waitWithDeadline(childPid_);
  childPid_ = -1;
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5) << "pppd was killed instead of being left to end";
  EXPECT_TRUE(gShouldDisconnect.load());
  EXPECT_EQ(out_.find("Timeout; sending SIGKILL"), std::string::npos);
}

// pppd ends a link with a terminate request and waits for the appliance's acknowledgement; the tunnel
// must carry both while pppd is ending, or pppd repeats its request for seconds and the appliance's
// pppd never learns that the link ended in order. The stand-in notes whether the acknowledgement
// came back before its own time-out, which is long enough for a loaded machine (a stand-in that got
// it ends at once).
TEST_F(RelayLoopTest, StopRequestKeepsRelayingUntilPppdHasEnded) {
  TunnelPlan plan;
  plan.answers = {{"TERMREQ", "TERMACK"}};
  watch([&] {
    waitForResult("linkup sent");
    stopClient(SIGINT);
  });
  EXPECT_EQ(runTunnel("linkup=10.9.0.2 terminate=30000 wait", plan), RelayEnd::Orderly);
  EXPECT_NE(result().find("terminate acked"), std::string::npos) << result();
  EXPECT_NE(result().find("end 5"), std::string::npos) << result();
  EXPECT_NE(log_->fromClient().find("TERMREQ"), std::string::npos);
  EXPECT_EQ(g_pppd_pid.load(), -1);
}

// In sync mode the HDLC line discipline hands over one frame per read and fails a shorter read with
// EOVERFLOW, dropping the frame. Frames longer than an MTU are what the pseudo-terminal makes of
// pppd's frames under load, when it merges them.
TEST_F(RelayLoopTest, SyncFrameLongerThanAnMtuCrossesWhole) {
  {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd m(master), s(slave);
    int hdlc = kHdlcLineDiscipline;
    if (ioctl(master, TIOCSETD, &hdlc) != 0)
      GTEST_SKIP() << "this kernel has no HDLC line discipline (the VM suite runs this test)";
  }
  gSettings.pppSync = 1;
  gSettings.pppMode = 1;
  constexpr size_t kFrame = 1700;
  TunnelPlan plan;
  plan.bytesFromClient = kFrame;
  watch([&] {
    if (waitForResult("frame ")) log_->waitExchanged();
    stopClient();
  });
  EXPECT_EQ(runTunnel("linkup=10.9.0.2 frame=21:1700 wait", plan), RelayEnd::Orderly);
  EXPECT_NE(result().find("ldisc"), std::string::npos) << result();
  EXPECT_EQ(log_->unitsFromClient(), std::vector<std::string>{cvtest::payloadBytes(21, kFrame)});
  gSettings.pppSync = 0;
  gSettings.pppMode = 0;
}

TEST_F(RelayLoopTest, TokenThatCannotFormARequestEndsWithoutReconnecting) {
  const SessionToken garbage =
      SessionToken::fromProtectedBytes(SecretBuffer(std::string_view("not a protected token at all")));
  EXPECT_EQ(runTunnel("wait", TunnelPlan{}, &garbage), RelayEnd::NoRequest);
  EXPECT_TRUE(gShouldDisconnect.load());
  EXPECT_EQ(endStandIn(), 5);
  conn_.reset();
  ASSERT_TRUE(appliance_->waitForRequests(1));
  EXPECT_EQ(appliance_->request(0).head, "") << "something was sent";
}

}  // namespace
