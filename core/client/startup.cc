#include "core/client/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
int gPidLockFd = -1;

bool lockFailure(const char* message) {
  frontEnd().showError(std::string(message) + "\n");
  CVLOG(CVLOG_FATAL, CVLOG_GENERAL, "%s", message);
  return false;
}

}  // namespace

bool createPidLockFile() {
  // Record locks belong to the process and vanish when any descriptor of the file is closed, so a
  // second call must neither open nor close another one.
  if (gPidLockFd >= 0) return true;
  // /tmp is writable by everyone: a link planted there must not make us create or truncate a file
  // elsewhere, and the descriptor must never leak into pppd or the scripts, not even for a moment.
  UniqueFd fd(open(kCvPidLockPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return lockFailure("open lock file failed");
  // Other users' instances must be able to open the file to find the lock; the umask must not
  // prevent that. A file another user created keeps its mode (we may not change it).
  (void)fchmod(fd.get(), 0666);

  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd.get(), F_SETLK, &lock) < 0)
    return lockFailure("Another Corvantis instance is already running.  Corvantis will now exit.");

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
  return true;
}

bool retakePidLockFile() {
  if (gPidLockFd < 0) return true;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The parent that held the lock is exiting as we start; two seconds is plenty for it to be gone.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (fcntl(gPidLockFd, F_SETLK, &lock) == 0) {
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
