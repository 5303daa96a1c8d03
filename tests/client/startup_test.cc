#include "core/client/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <string>

#include "core/client/settings.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kLockPath = "/tmp/corvantis.pid";

// The descriptor this process has open on `path`, or -1.
int openDescriptorFor(const char* path) {
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[256] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return fd;
  }
  return -1;
}

TEST(PidLockFile, HoldsTheLockWithOurPidForOtherUsersToSee) {
  umask(077);
  ASSERT_TRUE(createPidLockFile());
  EXPECT_TRUE(createPidLockFile()) << "a second call must keep, not lose, the lock";

  EXPECT_EQ(readFile(kLockPath), std::to_string(getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(stat(kLockPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  int fd = openDescriptorFor(kLockPath);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "pppd and the scripts would inherit the lock";

}

TEST(PidLockFile, SecondInstanceIsTurnedAwayUntilTheFirstEnds) {
  // Record locks do not conflict within one process: the first instance is a child.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    char ok = createPidLockFile() ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(createPidLockFile());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Another Corvantis instance is already running.  Corvantis will now exit.\n");
  EXPECT_EQ(readFile(kLockPath), std::to_string(first) + "\n") << "the loser must not touch the file";

  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  EXPECT_TRUE(createPidLockFile());
  EXPECT_EQ(readFile(kLockPath), std::to_string(getpid()) + "\n");
  close(ready[0]);
  close(ready[1]);
}

TEST(PidLockFile, StaleFileOfAnEndedInstanceIsTakenOver) {
  {
    FILE* f = fopen(kLockPath, "w");
    ASSERT_NE(f, nullptr);
    fputs("999999\nleftover text that is longer than a pid\n", f);
    fclose(f);
  }
  ASSERT_TRUE(createPidLockFile());
  EXPECT_EQ(readFile(kLockPath), std::to_string(getpid()) + "\n");
}

TEST(PidLockFile, LinkAtThePathIsNotFollowed) {
  TempDir dir;
  const std::string victim = dir.write("victim", "precious\n");
  ASSERT_EQ(symlink(victim.c_str(), kLockPath), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(createPidLockFile());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "open lock file failed\n");
  EXPECT_EQ(readFile(victim), "precious\n");
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 07777, 0666u);
}

TEST(PppdPermissions, MissingPeersDirectoryIsReported) {
  ASSERT_EQ(rmdir("/etc/ppp/peers"), 0) << "tests run with a private /etc/ppp";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(checkPppdPermissions());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("FATAL: You don't have permission to read/execute '/etc/ppp/peers'\n"), std::string::npos)
      << out;
}

TEST(PppdPermissions, BothChecksPassOnAPreparedHost) {
  if (access("/usr/sbin/pppd", X_OK) != 0) GTEST_SKIP() << "pppd is not installed here";
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(checkPppdPermissions());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(CvInit, PrintsTheBannerAndRecordsThePid) {
  initClientCapabilities();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(cvInit());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Corvantis for Linux - Version 10.0.807\nQuenzor\nSSL VPN client for Linux hosts\n\n");
  EXPECT_EQ(g_main_pid, getpid());
}

// The front end ends the process (the command line with status 1, see the program's tests).
TEST(CvInit, FailsWithoutAUsablePppMode) {
  initClientCapabilities();
  gClientCapabilities.syncSupported = 0;
  gClientCapabilities.asyncSupported = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(cvInit());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("No valid PPP modes are available; exiting.\n"),
            std::string::npos);
  gClientCapabilities.asyncSupported = 1;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(cvInit());  // one mode left is enough
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("No valid PPP modes"), std::string::npos);
}

}  // namespace
