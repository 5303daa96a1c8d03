/*
 * Tests of the client's signal layer: helpers that classify pppd exit statuses, match an address
 * against a ';'-ended list and recognise an EPC timer expiry; the installed handler, which sets
 * one atomic flag per signal; and the flag handlers run afterwards, which reap children, print
 * pppd's message, end the link or accept a link-up. FlagHandlerTest resets the shared flags, pids,
 * exit statuses and state before each test, kills the children it tracked afterwards, and needs a
 * private /run tmpfs, skipping otherwise. Helpers supply children that have already ended, were
 * killed or are sleeping, and handler output is captured from stdout and compared as exact text.
 */
#include "core/client/signals.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/base/cancel.h"
#include "core/client/disconnect.h"
#include "core/base/front_end.h"
#include "core/client/pppd_child.h"
#include "core/client/pppd_exit_status.h"
#include "core/client/settings.h"
#include "core/log/local_addresses.h"
#include "core/session/http.h"
#include "core/session/session_token.h"
#include "core/session/tls_channel.h"
#include "tests/client/child_helpers.h"
#include "tests/client/private_mounts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"

namespace {

// True only if the file opened and the write succeeded; the temporary stream closes the file at
// the end of the expression.
bool writeText(const char* path, const std::string& text) { return static_cast<bool>(std::ofstream(path) << text); }

// Each status maps to a severity class; 22, 255 and the negative -1 have no class.
TEST(PppdExitStatus, Classes) {
  struct Case {
    int status;
    PppdExitClass want;
  };
  using enum PppdExitClass;
  const Case kCases[] = {{0, Warning}, {1, Fatal},    {2, Fatal},    {3, Error},   {4, Fatal}, {5, Warning},
                         {10, Fatal},  {12, Warning}, {15, Warning}, {17, Fatal},  {19, Fatal}, {20, Warning},
                         {21, Warning}, {22, None},   {255, None},   {-1, None}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(pppdExitClass(c.status), c.want);
  }
}

// The texts hold the typographic apostrophe as its UTF-8 byte sequence, not an ASCII quote; entry
// 21 has no prose and holds its own constant name.
TEST(PppdExitStatus, TextsKeepTheTypographicApostropheAsUtf8) {
  EXPECT_STREQ(PPPD_EXIT_STR[0],
               "Pppd has detached, or otherwise the connection was successfully established and terminated at the "
               "peer\xE2\x80\x99s request.");
  EXPECT_NE(strstr(PPPD_EXIT_STR[10], "didn\xE2\x80\x99t reach"), nullptr);
  EXPECT_STREQ(PPPD_EXIT_STR[21], "PPPD_EXIT_CNID_AUTH_FAILED");
}

// Entries match only whole, each ended by ';': a prefix, a suffix or a longer entry never matches,
// and an empty address, an empty or null list, or a list of empty entries gives false.
TEST(AddressList, OnlyWholeEntriesMatch) {
  struct Case {
    const char* list;
    const char* address;
    bool want;
  };
  const Case kCases[] = {
      {"10.0.0.12;", "10.0.0.1", false},
      {"110.0.0.1;", "10.0.0.1", false},
      {"10.0.0.1;", "10.0.0.12", false},
      {"127.0.0.1;10.0.0.1;::1;", "10.0.0.1", true},
      {"10.0.0.1;", "10.0.0.1", true},
      {"fe80::1;fe80::12;", "fe80::12", true},
      {"fe80::12;", "fe80::1", false},
      {"10.0.0.1;", "", false},
      {"", "10.0.0.1", false},
      {";;", "", false},
      {nullptr, "10.0.0.1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.list ? c.list : "<null>") + " / " + c.address);
    EXPECT_EQ(addressListContains(c.list, c.address), c.want);
  }
}

// The timer counts only when the seconds left equal the period or one less, so 600/598 is already
// too far in; a zero period means no recurring timer and never counts.
TEST(EpcTimer, OnlyAJustReloadedTimerCounts) {
  struct Case {
    long period;
    long remaining;
    bool want;
  };
  const Case kCases[] = {{600, 600, true}, {600, 599, true}, {600, 598, false}, {600, 0, false},
                         {60, 59, true},   {60, 30, false},  {0, 5, false},     {0, 0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.period) + "/" + std::to_string(c.remaining));
    EXPECT_EQ(isEpcTimerExpiry(c.period, c.remaining), c.want);
  }
}

// Sets the real-time interval timer in whole seconds; armTimer(0, 0) stops it.
void armTimer(long interval, long first) {
  struct itimerval t{};
  t.it_interval.tv_sec = interval;
  t.it_value.tv_sec = first;
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Running means any time left on the current countdown, seconds or microseconds.
bool timerRunning() {
  struct itimerval t{};
  getitimer(ITIMER_REAL, &t);
  return t.it_value.tv_sec > 0 || t.it_value.tv_usec > 0;
}

// The flags are process-wide, so each test clears them before it raises signals.
void clearFlags() {
  for (auto* f : {&gGotSigusr1, &gGotSigchld, &gGotSigint, &gGotSigterm, &gGotSigalrm}) f->store(false);
}

// raise runs the installed handler on this thread before returning, so each flag can be read at
// once.
TEST(SignalHandler, EachSignalSetsOnlyItsFlag) {
  clearFlags();
  ASSERT_TRUE(installSignalHandlers());
  struct sigaction current{};
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, &sig_handler);
  EXPECT_NE(current.sa_flags & SA_RESTART, 0);  // see SignalsDoNotBreakABlockingExchange

  struct Case {
    int signal;
    std::atomic<bool>* flag;
  };
  const Case kCases[] = {{SIGCHLD, &gGotSigchld}, {SIGINT, &gGotSigint}, {SIGTERM, &gGotSigterm},
                         {SIGUSR1, &gGotSigusr1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(strsignal(c.signal));
    clearFlags();
    raise(c.signal);
    EXPECT_TRUE(c.flag->load());
    // SIGUSR1 also raises SIGALRM, which with no timer running must not look like an EPC check.
    int set = 0;
    // Counts every flag that is set: only the raised signal's own flag may be.
    for (auto* f : {&gGotSigusr1, &gGotSigchld, &gGotSigint, &gGotSigterm, &gGotSigalrm}) set += f->load();
    EXPECT_EQ(set, 1);
    // Handled before the relay's wait starts, the signal still ends that wait at once.
    Cancel cancel;
    EXPECT_EQ(sleepFor(std::chrono::seconds(10), cancel), WaitResult::Interrupted);
  }
}

// Raising SIGALRM sets its flag only when the timer looks freshly reloaded with a period (600 left
// of 600); a half-run timer, no timer or a one-shot timer with no interval is ignored.
TEST(SignalHandler, SigalrmCountsOnlyAtTheEpcTimersExpiry) {
  ASSERT_TRUE(installSignalHandlers());
  struct Case {
    long interval;
    long first;
    bool want;
  };
  const Case kCases[] = {{600, 600, true}, {600, 300, false}, {0, 0, false}, {0, 600, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.first));
    clearFlags();
    armTimer(c.interval, c.first);
    raise(SIGALRM);
    // Stopping the timer at once keeps it from firing into the next case.
    armTimer(0, 0);
    EXPECT_EQ(gGotSigalrm.load(), c.want);
  }
  // The SIGALRM raised after SIGUSR1 right after an ordinary link-up does not start a check.
  clearFlags();
  armTimer(600, 300);
  raise(SIGUSR1);
  armTimer(0, 0);
  EXPECT_TRUE(gGotSigusr1.load());
  EXPECT_FALSE(gGotSigalrm.load());
}

// SIGCONT is blocked first so the check shows installSignalHandlers removing it from the mask, not
// a mask that simply started without it.
TEST(SignalHandler, SigcontIsUnblockedForTheClient) {
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &cont, nullptr), 0);
  ASSERT_TRUE(installSignalHandlers());
  sigset_t mask;
  // With a null new set, SIG_BLOCK only reads back the current mask.
  ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGCONT));
}

// Collects each auth-failure notice as one line, so a test can see exactly what reached the front
// end.
class RecordingFrontEnd : public FrontEnd {
 public:
  void notifyAuthFailure(const char* message) override { notices += std::string(message) + "\n"; }
  std::string notices;
};

// The flag handlers act on the client's fixed paths: /etc/ppp (private already) and the monitor's
// control file under /run, which gets a private tmpfs here.
class FlagHandlerTest : public ::testing::Test {
 protected:
  // Each test starts as an attempt to connect with no pppd, no EPC check and no stored exit
  // status, so the handlers see only what the test sets; a leftover pppd pid file is removed.
  void SetUp() override {
    if (!run_.ok()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
    initGlobalSettings();
    initClientCapabilities();
    clearFlags();
    gShouldDisconnect.store(false);
    gPppdExitStatus.store(-1);
    g_pppd_pid.store(-1);
    gEpcCheckPid.store(-1);
    gEpcExitStatus.store(0);
    setConnectionUpFlag(false);
    setCorvantisState(STATE_CONNECTING);
    unlink(kPppdPidFile);
  }
  // Stops any timer, detaches the front end and kills and reaps every tracked child so later tests
  // inherit no process.
  void TearDown() override {
    armTimer(0, 0);
    setFrontEnd(nullptr);
    gLocalAddresses.clear();
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t track(pid_t pid) {
    children_.push_back(pid);
    return pid;
  }
  // WNOHANG gives 0 only while the child still runs; a child that has ended is reaped by this
  // call.
  static bool alive(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
  }
  // Runs a handler with stdout captured and returns everything it printed.
  static std::string captured(void (*fn)()) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
  }

  // Mounted when the fixture is constructed, before SetUp, which skips the test when the mount is
  // not ok.
  TestMount run_ = TestMount::tmpfs("/run");
  std::vector<pid_t> children_;
};

// handleSigchld reaps pppd, prints its classed message with the status in parentheses and clears
// the pid and flag; a warning status keeps the stored exit status at 0 and the session going,
// while fatal and error statuses are stored and end it.
TEST_F(FlagHandlerTest, PppdExitStatusDecidesMessageAndReconnect) {
  struct Case {
    int status;
    bool stopRequested;
    int wantExitStatus;
    bool wantShouldDisconnect;
    const char* wantOut;
  };
  // Status 5 after a stop was already requested prints nothing; 3 adds an install hint after its
  // error line; 22 has no class, so it prints nothing and is stored without ending the session.
  const Case kCases[] = {
      {5, false, 0, false, "WARNING: Pppd terminated because it was sent a SIGINT, SIGTERM or SIGHUP signal. (5)\n"},
      {5, true, 0, true, ""},
      {15, false, 0, false,
       "WARNING: The link was terminated because the peer is not responding to echo requests. (15)\n"},
      {19, false, 19, true, "FATAL: We failed to authenticate ourselves to the peer. (19)\n"},
      {3, false, 3, true,
       "ERROR: Pppd is not setuid-root and the invoking user is not root. (3)\n"
       "Please delete and reinstall Corvantis, or run 'chmod u+s /usr/sbin/pppd' as an administrator.\n"},
      {22, false, 22, false, ""},
      {0, false, 0, false,
       "WARNING: Pppd has detached, or otherwise the connection was successfully established and terminated at the "
       "peer\xE2\x80\x99s request. (0)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    // Reset per case, since the case before may have stored a status.
    gPppdExitStatus.store(-1);
    gShouldDisconnect.store(c.stopRequested);
    g_pppd_pid.store(endedChild(c.status));
    gGotSigchld.store(true);
    EXPECT_EQ(captured(handleSigchld), c.wantOut);
    EXPECT_EQ(gPppdExitStatus.load(), c.wantExitStatus);
    EXPECT_EQ(gShouldDisconnect.load(), c.wantShouldDisconnect);
    EXPECT_EQ(g_pppd_pid.load(), -1);
    EXPECT_FALSE(gGotSigchld.load());
  }
}

// A pppd killed by a signal still drops the link: the state becomes disconnecting, the link
// addresses and server name are emptied and both byte counters go back to zero.
TEST_F(FlagHandlerTest, PppdExitForgetsTheLink) {
  strcpy(gSettings.clientIp, "10.1.2.3");
  strcpy(gSettings.clientIpv6Addr, "2001:db8::5");
  strcpy(gSettings.sslvpnIp, "192.0.2.1");
  strcpy(gSettings.sslvpnIp6, "2001:db8::1");
  strcpy(gSettings.serverAddress, "vpn.example");
  gRxBytes.store(100);
  gTxBytes.store(200);
  setConnectionUpFlag(true);
  setCorvantisState(STATE_CONNECTED);
  g_pppd_pid.store(killedChild(SIGKILL));
  captured(handleSigchld);
  EXPECT_EQ(gPppdExitStatus.load(), -1) << "a killed pppd leaves no exit status";
  EXPECT_EQ(getCorvantisState(), STATE_DISCONNECTING);
  EXPECT_FALSE(isConnectionUp());
  for (const char* field : {gSettings.clientIp, gSettings.clientIpv6Addr, gSettings.sslvpnIp, gSettings.sslvpnIp6,
                            gSettings.serverAddress})
    EXPECT_STREQ(field, "");
  EXPECT_EQ(gRxBytes.load(), 0);
  EXPECT_EQ(gTxBytes.load(), 0);
}

// Every ended child is reaped, not only pppd, and running ones are left alone; the other child's
// status 0 is not taken for pppd's, whose 16 is a warning and so stores 0.
TEST_F(FlagHandlerTest, ReapsEveryEndedChildAndLeavesOthersAlone) {
  pid_t other = endedChild(0);
  g_pppd_pid.store(endedChild(16));
  pid_t running = track(sleepingChild());
  EXPECT_EQ(captured(handleSigchld),
            "WARNING: The link was terminated by the modem hanging up. (16)\n");
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), -1) << "already reaped";
  EXPECT_TRUE(alive(running));
  EXPECT_EQ(gPppdExitStatus.load(), 0);
}

// The EPC check's status is stored and its pid cleared; 0 and 3 keep the session and the
// 600-second timer, while 1, 2 and 4 request a disconnect and stop the timer.
TEST_F(FlagHandlerTest, RecurringEpcCheckResult) {
  struct Case {
    int status;
    bool wantEnd;
  };
  const Case kCases[] = {{0, false}, {3, false}, {1, true}, {2, true}, {4, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    gShouldDisconnect.store(false);
    armTimer(600, 600);
    gEpcCheckPid.store(endedChild(c.status));
    captured(handleSigchld);
    EXPECT_EQ(gEpcCheckPid.load(), -1);
    EXPECT_EQ(gEpcExitStatus.load(), c.status);
    EXPECT_EQ(gShouldDisconnect.load(), c.wantEnd);
    EXPECT_EQ(timerRunning(), !c.wantEnd);
  }
}

// handleSigalrm starts the check as a child even when it cannot run here; waitid with WNOWAIT
// waits for it to end but leaves it unreaped, so handleSigchld collects it and must record a
// non-zero status.
TEST_F(FlagHandlerTest, RecurringCheckThatCannotRunIsNotAPass) {
  gGotSigalrm.store(true);
  handleSigalrm(SessionToken::fromProtectedBytes(SecretBuffer(std::string_view("token"))));
  EXPECT_FALSE(gGotSigalrm.load());
  pid_t child = gEpcCheckPid.load();
  ASSERT_GT(child, 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  captured(handleSigchld);
  EXPECT_EQ(gEpcCheckPid.load(), -1);
  EXPECT_NE(gEpcExitStatus.load(), 0);
}

// Both handlers request a disconnect, move to disconnecting, write "0" to the monitor control file
// and end pppd with SIGTERM; only SIGTERM also sets exitAfterDisconnect.
TEST_F(FlagHandlerTest, SigtermAndSigintEndTheLinkThroughPppd) {
  struct Case {
    void (*handler)();
    std::atomic<bool>* flag;
    bool wantExitAfterDisconnect;
  };
  const Case kCases[] = {{handleSigterm, &gGotSigterm, true}, {handleSigint, &gGotSigint, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.wantExitAfterDisconnect ? "SIGTERM" : "SIGINT");
    gSettings.exitAfterDisconnect = 0;
    gShouldDisconnect.store(false);
    pid_t pppd = track(sleepingChild());
    g_pppd_pid.store(pppd);
    // The pid file names our pppd, as pppd itself would write it.
    ASSERT_TRUE(writeText(kPppdPidFile, std::to_string(pppd) + "\n"));
    c.flag->store(true);
    captured(c.handler);
    EXPECT_FALSE(c.flag->load());
    EXPECT_TRUE(gShouldDisconnect.load());
    EXPECT_EQ(getCorvantisState(), STATE_DISCONNECTING);
    EXPECT_EQ(gSettings.exitAfterDisconnect, c.wantExitAfterDisconnect ? 1 : 0);
    EXPECT_EQ(readFile(kCvMonitorControlFile), "0");
    auto status = waitWithDeadline(pppd);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  }
}

// The pid file may be written by anyone: whatever it names, only our own pppd gets the signal, and
// it gets it at once.
TEST_F(FlagHandlerTest, StopRequestSignalsOnlyOurOwnPppd) {
  // signalPending on this child shows afterwards whether any SIGTERM was sent to it.
  pid_t stranger = track(childHoldingSignal(SIGTERM));
  struct Case {
    const char* name;
    std::string pidFile;  // empty: no file
    bool namesOurs;       // the file holds our pppd's pid
  };
  const Case kCases[] = {
      {"our pppd", "", true},
      {"another process", std::to_string(stranger) + "\n", false},
      {"every process", "-1\n", false},
      {"no number", "pppd\n", false},
      {"missing", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pid_t pppd = track(sleepingChild());
    g_pppd_pid.store(pppd);
    unlink(kPppdPidFile);
    // In the "missing" case nothing is written, so after the unlink no file exists; "our pppd"
    // gets its pid only once the child is made.
    const std::string content = c.namesOurs ? std::to_string(pppd) + "\n" : c.pidFile;
    if (!content.empty()) {
      ASSERT_TRUE(writeText(kPppdPidFile, content));
    }
    scheduleDisconnect();
    EXPECT_TRUE(gShouldDisconnect.load());
    // Our pppd ends by SIGTERM in every case, file or not, so the target comes from g_pppd_pid.
    auto status = waitWithDeadline(pppd);
    ASSERT_TRUE(status) << "our pppd was not ended";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_FALSE(signalPending(stranger, SIGTERM));
  }
  // Without a pppd of ours nothing is signalled, whatever the file says.
  g_pppd_pid.store(-1);
  ASSERT_TRUE(writeText(kPppdPidFile, std::to_string(stranger) + "\n"));
  scheduleDisconnect();
  EXPECT_FALSE(signalPending(stranger, SIGTERM));
}

TEST_F(FlagHandlerTest, LinkUpAcceptsAnAddressThatOnlySharesAPrefix) {
  ASSERT_TRUE(writeText(kClientIpFile, "10.0.0.1\n"));
  gLocalAddresses = "127.0.0.1;10.0.0.12;::1;";
  gGotSigusr1.store(true);
  std::string out = captured(handleSigusr1);
  EXPECT_STREQ(gSettings.clientIp, "10.0.0.1");
  EXPECT_NE(out.find("Client IP Address: 10.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Corvantis connected successfully.\n"), std::string::npos) << out;
  EXPECT_FALSE(gGotSigusr1.load());
  EXPECT_FALSE(gGotSigint.load());
  EXPECT_TRUE(isConnectionUp());
  EXPECT_EQ(getCorvantisState(), STATE_CONNECTED);
  EXPECT_GT(gConnectionStartTime.load(), 0);
}

// When the assigned IPv4 or IPv6 address is one of the host's own, the summary is still printed,
// then the conflict goes to stdout and the front end and the SIGINT flag is raised to end the
// link, which stays down.
TEST_F(FlagHandlerTest, LinkUpWithAHostsOwnAddressEndsTheLink) {
  const char* kConflict =
      "Corvantis IP Address conflict with local IP Address! Please check your network connection setting.\n";
  struct Case {
    const char* clientIp;
    const char* clientIpv6;
    const char* local;
  };
  // The second case conflicts only through the IPv6 address.
  const Case kCases[] = {{"10.0.0.1", "", "192.168.1.5;10.0.0.1;"}, {"10.9.9.9", "fe80::1", "fe80::1;"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.local);
    RecordingFrontEnd fe;
    setFrontEnd(&fe);
    gGotSigint.store(false);
    setCorvantisState(STATE_CONNECTING);
    ASSERT_TRUE(writeText(kClientIpFile, std::string(c.clientIp) + "\n"));
    strcpy(gSettings.clientIpv6Addr, c.clientIpv6);
    gLocalAddresses = c.local;
    std::string out = captured(handleSigusr1);
    EXPECT_TRUE(gGotSigint.load());
    EXPECT_FALSE(isConnectionUp());
    EXPECT_NE(getCorvantisState(), STATE_CONNECTED);
    // The summary came first; the conflict is the last word.
    size_t summary = out.find("Corvantis connected successfully.\n");
    ASSERT_NE(summary, std::string::npos) << out;
    EXPECT_EQ(out.substr(summary + strlen("Corvantis connected successfully.\n")), kConflict);
    EXPECT_EQ(fe.notices, kConflict);
    setFrontEnd(nullptr);
  }
}

// A missing file keeps the current address; otherwise at most 15 characters are stored, so
// trailing text is cut mid-word.
TEST_F(FlagHandlerTest, ClientAddressFileMissingLeavesTheAddress) {
  strcpy(gSettings.clientIp, "10.7.7.7");
  unlink(kClientIpFile);
  readClientIpFromFile();
  EXPECT_STREQ(gSettings.clientIp, "10.7.7.7");
  ASSERT_TRUE(writeText(kClientIpFile, "10.200.200.200extra garbage\n"));
  readClientIpFromFile();
  EXPECT_STREQ(gSettings.clientIp, "10.200.200.200e") << "at most 15 characters";
}


// The client's signals (link-up, pppd's end, the EPC timer) may arrive while an exchange with the
// appliance blocks in connect, the handshake or a read: the exchange must go on, not fail.
TEST(SignalHandler, SignalsDoNotBreakABlockingExchange) {
  // Sets up the home directory and CA trust that the TLS exchanges with the local test appliance
  // need.
  cvtest::HomeDir home;
  cvtest::trustTestCa();
  cvtest::TestAppliance appliance;
  constexpr int kExchanges = 12;
  // A 256 KiB body makes every reply span many reads, so the frequent SIGALRM lands inside them.
  const std::string body(256 * 1024, 'b');
  // One queued reply for each exchange.
  for (int i = 0; i < kExchanges; ++i) appliance.add(cvtest::Exchange::reply(200, "OK", {}, body));
  SslCtxPtr ctx(sslInit(nullptr));
  ASSERT_TRUE(ctx);

  ASSERT_TRUE(installSignalHandlers());
  // A SIGALRM every 200 microseconds lands inside every blocking call of the exchanges.
  itimerval often{{0, 200}, {0, 200}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &often, nullptr), 0);
  int complete = 0;
  for (int i = 0; i < kExchanges; ++i) {
    SslConnPtr conn(get_ssl_conn(ctx.get(), appliance.destination().c_str()));
    // A failed connection is not asserted; it just lowers the count checked at the end.
    if (!conn) continue;
    HttpReqPtr req(httpReqNew("GET", appliance.destination().c_str(), "/x", nullptr, nullptr));
    HttpResPtr res(httpReqSend(req.get(), conn.get(), 10));
    // An exchange counts only with status 200 and a response longer than the body alone.
    if (res && httpResGetStatusCode(res.get()) == 200 && res->length() > body.size()) ++complete;
  }
  // Stops the timer before checking so no SIGALRM reaches later tests.
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(complete, kExchanges);
}

}  // namespace
