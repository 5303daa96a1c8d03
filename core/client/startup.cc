#include "core/client/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/cancel.h"
#include "core/base/front_end.h"
#include "core/base/pid_file.h"
#include "core/client/settings.h"
#include "core/base/unique_fd.h"
#include "core/log/cvlog.h"

const char* cvTitleLine() {
  static const std::string title = [] {
    char text[128];
    snprintf(text, sizeof text, "Corvantis for %s - Version %s", kCvPlatformName, kCvProductVersion);
    return std::string(text);
  }();
  return title.c_str();
}

void banner() {
  frontEnd().showMessage(std::string(cvTitleLine()) + "\n" + kCvVendorName + "\n" + kCvSecondTitleLine + "\n\n");
}

bool cvInit() {
  g_main_pid = static_cast<int>(getpid());
  banner();
  if (!gClientCapabilities.syncSupported && !gClientCapabilities.asyncSupported) {
    cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "No valid PPP modes are available; exiting.");
    return false;
  }
  CVLOG(CVLOG_INFO, CVLOG_GENERAL, "Corvantis %s for %s initialized", kCvProductVersion, kCvPlatformName);
  CVLOG(CVLOG_INFO, CVLOG_CONFIG, "Compatibility mode: %s", getLinuxCompatibilityModeString());
  return true;
}

namespace {

// Held for the life of the process: the lock ends when the process does. Written by
// createPidLockFile (and kept by retakePidLockFile after the daemon detach); nothing else uses it.
// gPidLockOwner is the process that holds the lock (the detached one after daemon mode).
int gPidLockFd = -1;
std::atomic<pid_t> gPidLockOwner{-1};
constexpr int kLockAttempts = 5;

bool lockFailure(const char* message) {
  frontEnd().showError(std::string(message) + "\n");
  CVLOG(CVLOG_FATAL, CVLOG_GENERAL, "%s", message);
  return false;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether some process holds a record lock on the file at `path`, as /proc/locks tells every user
// (who may not be able to open the file to ask).
bool fileIsLocked(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  char wanted[64];
  snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long>(st.st_ino));
  UniqueFile locks(fopen("/proc/locks", "re"));
  if (!locks) return false;
  char line[256];
  while (fgets(line, sizeof line, locks.get())) {
    // "1: POSIX  ADVISORY  WRITE 812 08:01:1234 0 EOF"
    char device[64];
    if (sscanf(line, "%*s %*s %*s %*s %*d %63s", device) == 1 && strcmp(device, wanted) == 0) return true;
  }
  return false;
}

// At the end of the process that holds the lock, the file goes too, so that a client of another user
// can take the lock after ours (the file is private to its owner).
void removePidLockFile() {
  if (gPidLockFd < 0 || gPidLockOwner.load() != getpid()) return;
  struct stat held, named;
  if (fstat(gPidLockFd, &held) == 0 && lstat(kCvPidLockPath, &named) == 0 && sameFile(held, named))
    unlink(kCvPidLockPath);
}

}  // namespace

bool createPidLockFile() {
  // Record locks belong to the process and vanish when any descriptor of the file is closed, so a
  // second call must neither open nor close another one.
  if (gPidLockFd >= 0) return true;
  // /tmp is writable by everyone. The lock file is private to its owner, so nobody else can open it
  // to hold a lock against us; a name another user put there (a file of theirs, a link) is not ours
  // and is never followed or used. Root, which every user's client must be able to start as, removes
  // such a name and makes its own file; another user's client can only stay out of the way.
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    UniqueFd fd(open(kCvPidLockPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    const bool ours = fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                      st.st_nlink == 1;
    if (!ours) {
      if (geteuid() == 0 && (fd || errno == ELOOP || errno == EACCES)) {
        fd.reset();
        (void)unlink(kCvPidLockPath);
        continue;
      }
      if (fileIsLocked(kCvPidLockPath))
        return lockFailure("Another Corvantis instance is already running.  Corvantis will now exit.");
      return lockFailure("open lock file failed");
    }
    // A file of ours from an older version may still be open to everyone.
    (void)fchmod(fd.get(), 0600);

    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd.get(), F_SETLK, &lock) < 0)
      return lockFailure("Another Corvantis instance is already running.  Corvantis will now exit.");
    // The instance we may have waited for removes its file as it ends: the lock counts only while the
    // name still leads to the file we locked.
    struct stat named;
    if (lstat(kCvPidLockPath, &named) != 0 || !sameFile(st, named)) continue;

    switch (replacePidFileContents(fd.get(), getpid())) {
      case PidFileWrite::Written:
        break;
      case PidFileWrite::TruncateFailed:
        return lockFailure("ftruncate error");
      default:
        return lockFailure("write lock file error");
    }

    int flags = fcntl(fd.get(), F_GETFD);
    if (flags < 0) return lockFailure("F_GETFD error");
    if (fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) < 0) return lockFailure("F_SETFD error");

    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Successfully opened lock file %s", __func__, kCvPidLockPath);
    gPidLockFd = fd.release();
    gPidLockOwner.store(getpid());
    atexit(removePidLockFile);
    return true;
  }
  return lockFailure("open lock file failed");
}

bool retakePidLockFile() {
  if (gPidLockFd < 0) return true;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The parent that held the lock is exiting as we start; two seconds is plenty for it to be gone.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (fcntl(gPidLockFd, F_SETLK, &lock) == 0) {
      gPidLockOwner.store(getpid());
      if (replacePidFileContents(gPidLockFd, getpid()) != PidFileWrite::Written)
        CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:could not write the pid into %s", __func__, kCvPidLockPath);
      return true;
    }
    if (errno != EAGAIN && errno != EACCES) break;
    if (sleepFor(std::chrono::milliseconds(20), connectionCancel()) == WaitResult::Cancelled) break;
  }
  CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:could not take the lock on %s again: %s", __func__, kCvPidLockPath,
        strerror(errno));
  return false;
}

bool checkPppdPermissions() {
  bool ok = true;
  if (access(kPppdPath, X_OK) != 0) {
    cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "FATAL: You don't have permission to execute '%s'", kPppdPath);
    ok = false;
  }
  if (access(kPppPeersDir, R_OK | X_OK) != 0) {
    cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "FATAL: You don't have permission to read/execute '%s'", kPppPeersDir);
    ok = false;
  }
  return ok;
}
