#include "core/client/disconnect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/base/cancel.h"
#include "core/client/ppp_backend.h"
#include "core/client/pppd_child.h"
#include "core/client/settings.h"
#include "core/base/invoking_user.h"
#include "core/base/shell.h"
#include "core/base/user_files.h"
#include "core/log/cvlog.h"

namespace {

// The common part of disconnect and initiateReconnect; `reconnect` decides whether a new attempt
// follows the end of the link.
int endLink(const char* caller, bool reconnect) {
  CVLOG(CVLOG_TRACE, CVLOG_GENERAL, "%s:%d", caller, __LINE__);
  killCvMonitor();
  gShouldDisconnect.store(!reconnect);
  // Whatever the connection's thread is waiting for (a login answer, the tunnel) ends now.
  connectionCancel().request();

  int result = -1;
  int err = ESRCH;  // no pppd to signal is reported like a pppd that has already gone
  const int pid = g_pppd_pid.load();
  if (pid > 0 || builtinLinkRunning()) {
    setCorvantisState(STATE_DISCONNECTING);
    cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Disconnecting Corvantis...");
    if (pid > 0) {
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Sending SIGTERM to pppd %d", caller, pid);
      result = kill(pid, SIGTERM);
      err = errno;
    } else {
      // The built-in engine's link ends on the cancel request (its Terminate-Request goes out):
      // there is no pppd to signal, and nothing went wrong.
      result = 0;
    }
  } else {
    setCorvantisState(STATE_DISCONNECTED);
  }

  if (result != 0) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: Could not sent SIGTERM to pppd: %s (%d)", strerror(err), err);
  } else {
    setConnectionUpFlag(false);
    gSettings.serverAddress[0] = '\0';
  }
  return result;
}

// The agent lives below the home of the user the client acts for; that user may have made any part
// of the path a link, so the removal runs with that user's rights (as root on its own account it stays
// root's, in root's own home).
void removeEpcAgent() {
  const std::optional<UserDir> home = openHomeDir();
  // Without a home directory the command would name /.quenzor/EPC, which is nobody's agent.
  if (!home) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:no home directory of the user; the EPC agent is left in place", __func__);
    return;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    cvperror("fork");
    return;
  }
  if (pid == 0) {
    if (!enterUserChild()) _exit(126);
    _exit(runShellCommand("rm -rf %s/.quenzor/EPC", {home->path}) == 0 ? 0 : 1);
  }
  (void)waitForChild(pid);
}

}  // namespace

void killCvMonitor() {
  int fd = open(kCvMonitorControlFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (write(fd, "0", 1) != 1) CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:short write to %s", __func__, kCvMonitorControlFile);
  close(fd);
}

void scheduleDisconnect() {
  killCvMonitor();
  gShouldDisconnect.store(true);
  setCorvantisState(STATE_DISCONNECTING);
  const int pid = static_cast<int>(get_pid_from_file(kPppdPidFile));
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:Killing pppd process %d", __func__, pid);
  // Any user may write the pid file: only our own pppd child may receive the signal. When the file
  // names anything else (or nothing), our child is still the pppd to end, so it gets the signal
  // directly rather than being left to the end of the link's time-out.
  const int child = g_pppd_pid.load();
  if (child <= 0) return;
  if (pid != child)
    CVLOG(CVLOG_WARN, CVLOG_CONNECT, "%s:%s names process %d, not our pppd (%d); signalling our pppd", __func__,
          kPppdPidFile, pid, child);
  kill(child, SIGTERM);
}

int disconnect() { return endLink(__func__, false); }

int initiateReconnect() { return endLink(__func__, true); }

int onCvExit() {
  killCvMonitor();
  if (!gSettings.uninstallAfterExit && !gSettings.uninstallAfterExitPref) return 0;
  if (gSettings.uninstallEpcOnUninstall) {
    cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Uninstalling EPC Agent");
    removeEpcAgent();
  }
  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Uninstalling Corvantis");
  return runShellCommand(kUninstallerProgram, {});
}
