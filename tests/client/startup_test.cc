#include "core/client/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>

#include <csignal>
#include <unistd.h>

#include <string>

#include "core/client/settings.h"
#include "tests/support/local_users.h"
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

TEST(PidLockFile, HoldsTheLockWithOurPidInAPrivateFile) {
  umask(077);
  ASSERT_TRUE(createPidLockFile());
  EXPECT_TRUE(createPidLockFile()) << "a second call must keep, not lose, the lock";

  EXPECT_EQ(readFile(kLockPath), std::to_string(getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(stat(kLockPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "another user could open it and hold a lock against us";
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

// Another user of the host tries to keep root's client from starting: a file of its own at the lock
// path (locked, or open to be locked), or a link. None of it is used or followed; the client takes
// its own, private lock file.
TEST(PidLockFile, AnotherUsersFileOrLinkCannotHoldRootsClientOff) {
  TempDir dir;
  const std::string victim = dir.write("victim", "precious\n");
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case& c : {Case{"a locked file of the other user", false}, Case{"a link", true}}) {
    SCOPED_TRACE(c.name);
    int ready[2], stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    const pid_t attacker = fork();
    if (attacker == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(cvtest::kAttackerGid, cvtest::kAttackerGid, cvtest::kAttackerGid) != 0 ||
          setresuid(cvtest::kAttackerUid, cvtest::kAttackerUid, cvtest::kAttackerUid) != 0)
        _exit(1);
      bool ok;
      if (c.link) {
        ok = symlink(victim.c_str(), kLockPath) == 0;
      } else {
        const int fd = open(kLockPath, O_RDWR | O_CREAT, 0666);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ok = fd >= 0 && fchmod(fd, 0666) == 0 && fcntl(fd, F_SETLK, &lock) == 0;
      }
      char byte = ok ? '1' : '0';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      if (read(stop[0], &byte, 1) < 0) _exit(1);  // holds its lock until told
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');

    pid_t client = fork();
    // exit, not _exit: the exit handling removes the instance's file.
    if (client == 0) exit(createPidLockFile() && readFile(kLockPath) == std::to_string(getpid()) + "\n" ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "root's client did not get its lock";
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_FALSE(cvtest::exists(kLockPath)) << "the lock file outlived its instance";

    ASSERT_EQ(write(stop[1], "x", 1), 1);
    waitpid(attacker, nullptr, 0);
    for (int fd : {ready[0], ready[1], stop[0], stop[1]}) close(fd);
    unlink(kLockPath);
  }
}

// A client run by a user (pppd being setuid) while root's client runs: it cannot open root's private
// file, yet it is told that an instance runs; once that one has ended, the user's client starts.
TEST(PidLockFile, UsersClientSeesRootsRunningInstance) {
  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  const pid_t rootInstance = fork();
  if (rootInstance == 0) {
    char byte = createPidLockFile() ? '1' : '0';
    if (write(ready[1], &byte, 1) != 1 || read(stop[0], &byte, 1) < 0) _exit(1);
    exit(0);  // the exit handling removes the instance's file
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  auto asUser = [] {
    return cvtest::runAs(cvtest::kUserUid, cvtest::kUserGid, [] {
      ::testing::internal::CaptureStderr();
      const bool got = createPidLockFile();
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (got) return 0;
      return err == "Another Corvantis instance is already running.  Corvantis will now exit.\n" ? 2 : 3;
    });
  };
  EXPECT_EQ(asUser(), 2);
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  waitpid(rootInstance, nullptr, 0);
  for (int fd : {ready[0], ready[1], stop[0], stop[1]}) close(fd);
  EXPECT_FALSE(cvtest::exists(kLockPath));
  EXPECT_EQ(asUser(), 0);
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
