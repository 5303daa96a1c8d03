/*
 * Tests how the client starts pppd. pppdArguments builds the command line, openPppPty opens a
 * pseudo-terminal pair whose line discipline depends on gSettings.pppMode, and forkPppdChild forks
 * a child that runs pppd on the slave once it gets SIGCONT and leaves its pid in kPppdPidFile.
 * handleSigchld turns the child's exit into gPppdExitStatus and gShouldDisconnect. Tests that run
 * the child bind-mount a test program over kPppdProgram and skip outside the isolated namespaces.
 */
#include "core/client/pppd_child.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/client/settings.h"
#include "core/client/signals.h"
#include "tests/client/child_helpers.h"
#include "tests/client/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(PppdArguments, ModeMtuAndIpv6Combinations) {
  struct Case {
    bool ipv6;
    int mtu;
    bool sync;
    const char* want;
  };
  // The mtu value goes unchecked into both mtu and mru, -1 included. ipv6 adds "+ipv6" before
  // "call", and sync appends "sync".
  const Case kCases[] = {
      {false, 1280, false, "pppd call sslvpn mtu 1280 mru 1280"},
      {true, 1400, true, "pppd +ipv6 call sslvpn mtu 1400 mru 1400 sync"},
      {true, 1280, false, "pppd +ipv6 call sslvpn mtu 1280 mru 1280"},
      {false, 1400, true, "pppd call sslvpn mtu 1400 mru 1400 sync"},
      {false, -1, false, "pppd call sslvpn mtu -1 mru -1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(joined(pppdArguments(c.ipv6, c.mtu, c.sync)), c.want);
  }
}

class PppdChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initGlobalSettings();
    initClientCapabilities();
    setenv("CV_FAKE_PPPD_ARGS", args_.file("args").c_str(), 1);
    // 42 sets a normal run apart from the status 1 the child gives when it cannot write its pid
    // file.
    setenv("CV_FAKE_PPPD_STATUS", "42", 1);
  }
  void TearDown() override {
    unsetenv("CV_FAKE_PPPD_ARGS");
    unsetenv("CV_FAKE_PPPD_STATUS");
  }
  // Puts the stand-in at /usr/sbin/pppd for this test only.
  static TestMount fakePppd() { return TestMount::bind(CV_FAKE_PPPD, kPppdProgram); }

  // Forks the child on a fresh pty, sends the go signal at once and reaps it.
  static std::optional<int> runChild(pid_t* childPid = nullptr) {
    int master = -1, slave = -1;
    // SIGCONT is sent right after the fork, which is the race the go-signal test repeats; the
    // parent then closes its copy of the slave. The result is nullopt when the pty fails to open,
    // the fork fails, or the child does not end within waitWithDeadline's limit.
    if (!openPppPty(&master, &slave)) return std::nullopt;
    pid_t pid = forkPppdChild(master, slave);
    if (pid > 0) kill(pid, SIGCONT);
    close(slave);
    auto status = pid > 0 ? waitWithDeadline(pid) : std::nullopt;
    close(master);
    if (childPid) *childPid = pid;
    return status;
  }

  TempDir args_;
};

TEST_F(PppdChildTest, MasterGetsRawLineSettingsAndNoHdlcInAsyncMode) {
  // In mode 2 the master keeps the normal N_TTY discipline with raw settings. These are 8 bits, no
  // parity, one stop bit, CREAD and HUPCL, and VMIN 1 with VTIME 0, so each read returns as soon
  // as one byte is there.
  gSettings.pppMode = 2;
  int master = -1, slave = -1;
  ASSERT_TRUE(openPppPty(&master, &slave));
  struct termios tio;
  ASSERT_EQ(tcgetattr(master, &tio), 0);
  EXPECT_EQ(tio.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR));
  EXPECT_EQ(tio.c_oflag, 0u);
  EXPECT_EQ(tio.c_lflag, 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (CSTOPB | PARENB | CLOCAL), 0u);
  EXPECT_EQ(tio.c_cflag & (CREAD | HUPCL), static_cast<tcflag_t>(CREAD | HUPCL));
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
  int discipline = -1;
  ASSERT_EQ(ioctl(master, TIOCGETD, &discipline), 0);
  EXPECT_EQ(discipline, N_TTY);
  EXPECT_NE(fcntl(master, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(slave, F_GETFD) & FD_CLOEXEC, 0);
  close(master);
  close(slave);
}

TEST_F(PppdChildTest, SyncModeSurvivesAKernelWithoutHdlc) {
  // Mode 1 asks for the HDLC discipline, but openPppPty still succeeds on a kernel that lacks it
  // and keeps N_TTY.
  gSettings.pppMode = 1;
  int master = -1, slave = -1;
  ASSERT_TRUE(openPppPty(&master, &slave));
  int discipline = -1;
  ASSERT_EQ(ioctl(master, TIOCGETD, &discipline), 0);
  EXPECT_TRUE(discipline == kHdlcLineDiscipline || discipline == N_TTY) << discipline;
  close(master);
  close(slave);
}

TEST_F(PppdChildTest, SetupTtyOnANonTerminalReportsAndChangesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  testing::internal::CaptureStdout();
  setup_tty(fds[0]);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tcgetattr: (line 483)");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(PppdChildTest, RunsPppdOnTheSlaveWithTheSettingsAndWritesItsPidFile) {
  TestMount fake = fakePppd();
  if (!fake.ok()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
  gSettings.ipv6Support = 1;
  gSettings.mtu = 1400;
  gSettings.pppMode = 1;
  pid_t pid = -1;
  auto status = runChild(&pid);
  ASSERT_TRUE(status) << "child never ended";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 42) << "99: pppd's line was not the pty";
  EXPECT_EQ(readFile(args_.file("args")), "pppd +ipv6 call sslvpn mtu 1400 mru 1400 sync\n");
  EXPECT_EQ(readFile(kPppdPidFile), std::to_string(pid) + "\n");
}

TEST_F(PppdChildTest, GoSignalSentRightAfterForkIsNeverLost) {
  TestMount fake = fakePppd();
  if (!fake.ok()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
  // Many rounds are needed because a SIGCONT lost between the fork and the child's wait shows only
  // now and then, as a child that never ends.
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    auto status = runChild();
    ASSERT_TRUE(status) << "round " << i << ": the child missed its SIGCONT";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 42) << "round " << i << ": status " << *status;
  }
  // The parent's own mask is as before the fork.
  sigset_t mask;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGCONT));
}

TEST_F(PppdChildTest, UnwritablePidFileEndsTheChildWithStatusOneReportedAsFatal) {
  TestMount fake = fakePppd();
  // A read-only /etc/ppp makes the pid file unwritable, so the child exits with 1 before pppd runs
  // and the args file stays empty.
  ReadOnlyDir readOnlyPpp("/etc/ppp");
  if (!fake.ok() || !readOnlyPpp.ok()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
  ASSERT_TRUE(installSignalHandlers());
  int master = -1, slave = -1;
  ASSERT_TRUE(openPppPty(&master, &slave));
  // Stored before the SIGCHLD is handled, so that handleSigchld recognises the child, reaps it and
  // resets the pid to -1.
  g_pppd_pid.store(forkPppdChild(master, slave));
  ASSERT_GT(g_pppd_pid.load(), 0);
  close(slave);
  // Waits for the flag that the installed handler sets, then runs handleSigchld directly so that
  // its FATAL line can be captured.
  ASSERT_TRUE(waitForFlag(gGotSigchld));

  testing::internal::CaptureStdout();
  handleSigchld();
  std::string out = testing::internal::GetCapturedStdout();
  close(master);
  EXPECT_EQ(gPppdExitStatus.load(), 1);
  EXPECT_TRUE(gShouldDisconnect.load());
  EXPECT_EQ(g_pppd_pid.load(), -1);
  EXPECT_EQ(out,
            "FATAL: An immediately fatal error of some kind occurred, such as an essential system call failing, or "
            "running out of virtual memory. (1)\n");
  EXPECT_EQ(readFile(args_.file("args")), "") << "pppd must not have run";
}

}  // namespace
