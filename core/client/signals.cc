#include "core/client/signals.h"

#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/client/disconnect.h"
#include "core/base/cancel.h"
#include "core/base/front_end.h"
#include "core/client/pppd_exit_status.h"
#include "core/client/settings.h"
#include "core/epc/epc_check.h"
#include "core/log/connection_display.h"
#include "core/log/cvlog.h"
#include "core/log/local_addresses.h"

namespace {

constexpr const char* kAddressConflict =
    "Corvantis IP Address conflict with local IP Address! Please check your network connection setting.";

int ownPid() { return static_cast<int>(getpid()); }
unsigned long ownThread() { return static_cast<unsigned long>(pthread_self()); }

void stopEpcTimer() {
  struct itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

void applyEpcCheckStatus(int status) {
  gEpcExitStatus.store(status);
  if (status == 1 || status == 2 || status == 4) {
    stopEpcTimer();
    CVLOG(CVLOG_INFO, CVLOG_EPC, "epc check failed and with status %d", status);
    scheduleDisconnect();
  }
}

// pppd is gone: nothing of the link's addresses or counters is valid any more.
void forgetLink() {
  g_pppd_pid.store(-1);
  setConnectionUpFlag(false);
  // The state changes first: a GUI thread that read "connected" must not find the addresses gone
  // while it still believes the link is up.
  setCorvantisState(STATE_DISCONNECTING);
  forgetLinkAddresses();
  gRxBytes.store(0);
  gTxBytes.store(0);
}

void handleDeadChild(pid_t pid, int status) {
  const bool isPppd = pid == g_pppd_pid.load();
  bool isEpcCheck = false;
  if (isPppd) {
    forgetLink();
  } else if (pid == gEpcCheckPid.load()) {
    isEpcCheck = true;
    gEpcCheckPid.store(-1);
  }
  const char* name = isPppd ? "pppd" : "Child process";
  if (WIFSIGNALED(status))
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s %d was terminated by signal %d", __func__, name, pid, WTERMSIG(status));
  else if (WIFSTOPPED(status))
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s %d was stopped by signal %d", __func__, name, pid, WSTOPSIG(status));
  else if (!WIFEXITED(status))
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s %d WTF", __func__, name, pid);
  else
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s %d exited normally with status %d", __func__, name, pid,
          WEXITSTATUS(status));

  if (!WIFEXITED(status)) return;
  if (isPppd) applyPppdExitStatus(WEXITSTATUS(status));
  if (isEpcCheck) applyEpcCheckStatus(WEXITSTATUS(status));
}

bool hasAddressConflict() {
  const char* local = gLocalAddresses.c_str();
  return addressListContains(local, gSettings.clientIp) || addressListContains(local, gSettings.clientIpv6Addr);
}

}  // namespace

std::atomic<bool> gGotSigusr1{false};
std::atomic<bool> gGotSigchld{false};
std::atomic<bool> gGotSigint{false};
std::atomic<bool> gGotSigterm{false};
std::atomic<bool> gGotSigalrm{false};

void clearPendingSignals() {
  for (std::atomic<bool>* flag : {&gGotSigusr1, &gGotSigchld, &gGotSigint, &gGotSigterm, &gGotSigalrm})
    flag->store(false);
}

bool addressListContains(const char* list, const char* address) {
  if (!list || !address || !*address) return false;
  std::string_view rest(list);
  const std::string_view wanted(address);
  while (!rest.empty()) {
    size_t end = rest.find(';');
    if (rest.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool isEpcTimerExpiry(long periodSeconds, long remainingSeconds) {
  return periodSeconds > 0 && remainingSeconds > 0 && periodSeconds - remainingSeconds <= 1;
}

// Runs in whatever the process was doing, so it touches nothing but lock-free flags, the interval
// timer and raise(). The "Handling ..." lines of the flag handlers log each signal instead.
void sig_handler(int signal) {
  const int savedErrno = errno;
  switch (signal) {
    case SIGCHLD:
      gGotSigchld.store(true);
      break;
    case SIGINT:
      gGotSigint.store(true);
      break;
    case SIGUSR1:
      gGotSigusr1.store(true);
      raise(SIGALRM);
      break;
    case SIGALRM: {
      // Only the EPC timer's own expiry counts; the SIGALRM raised above must not start a check.
      struct itimerval timer;
      if (getitimer(ITIMER_REAL, &timer) == 0 &&
          isEpcTimerExpiry(static_cast<long>(timer.it_interval.tv_sec), static_cast<long>(timer.it_value.tv_sec)))
        gGotSigalrm.store(true);
      break;
    }
    default:
      gGotSigterm.store(true);
      break;
  }
  noteSignal();
  errno = savedErrno;
}

bool installSignalHandlers() {
  // Without it a signal landing just before a wait is seen only when the wait ends for another reason.
  if (!setUpSignalWake()) cvperror("eventfd: signals may be handled late");
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int s : {SIGUSR1, SIGINT, SIGTERM, SIGCHLD, SIGCONT, SIGALRM}) sigaddset(&unblock, s);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);

  struct Handler {
    int signal;
    const char* failure;
  };
  static constexpr Handler kHandlers[] = {
      {SIGUSR1, "ERROR: Can't set up signal handler for SIG_USR1"},
      {SIGCHLD, "ERROR: Can't set up signal handler for SIGCHLD"},
      {SIGTERM, "ERROR: Can't set up signal handler for SIGTERM"},
      {SIGINT, "ERROR: Can't set up signal handler for SIGINT"},
      {SIGALRM, "ERROR: Can't set up signal handler for SIGALRM"},
  };
  struct sigaction sa{};
  sa.sa_handler = sig_handler;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART: a link-up, pppd's end or the EPC timer may arrive while an exchange with the
  // appliance blocks in connect, the handshake or a read; those calls must go on, not fail. The
  // relay loop's wait (poll) and the sleeps still return at once on a signal: Linux never restarts
  // them.
  sa.sa_flags = SA_RESTART;
  for (const auto& h : kHandlers) {
    if (sigaction(h.signal, &sa, nullptr) != 0) {
      cvperror(h.failure);
      return false;
    }
  }
  return true;
}

void handleSigterm() {
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Handling SIGTERM in process %d, %lx\n", __func__, ownPid(), ownThread());
  scheduleDisconnect();
  gGotSigterm.store(false);
  gSettings.exitAfterDisconnect = 1;
}

void handleSigint() {
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Handling SIGINT in process %d, %lx\n", __func__, ownPid(), ownThread());
  scheduleDisconnect();
  gGotSigint.store(false);
}

void handleSigchld() {
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Handling SIGCHLD in process %d, %lx\n", __func__, ownPid(), ownThread());
  // Cleared before reaping: a child that ends while we reap raises the flag again instead of being
  // left unreaped until some later SIGCHLD.
  gGotSigchld.store(false);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:g_pppd_pid = %d", __func__, g_pppd_pid.load());
  pid_t previous = 0;
  for (;;) {
    if (previous > 0)
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Done processing %d; looking for more dead children", __func__, previous);
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:returned from waitpid (pid=%d) with status=%d", __func__, pid, status);
    handleDeadChild(pid, status);
    previous = pid;
  }
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s", __func__, "Done processing dead children");
}

void readClientIpFromFile() {
  FILE* f = fopen(kClientIpFile, "re");
  if (!f) return;
  char ip[16];
  if (fscanf(f, "%15s", ip) == 1) memcpy(gSettings.clientIp, ip, sizeof ip);
  fclose(f);
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:Client IP: %s", __func__, gSettings.clientIp);
}

bool acceptLinkUp() {
  sslvpn_display_connection_up();
  if (hasAddressConflict()) {
    // Ends the link through the SIGINT path at the relay loop's next flag dispatch.
    gGotSigint.store(true);
    frontEnd().notifyAuthFailure(kAddressConflict);
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s", kAddressConflict);
    return false;
  }
  CVLOG(CVLOG_TRACE, CVLOG_GENERAL, "%s:%d:%s", __func__, __LINE__, "isConnectionUp() = true");
  gConnectionStartTime.store(time(nullptr));
  setConnectionUpFlag(true);
  setCorvantisState(STATE_CONNECTED);
  return true;
}

void handleSigusr1() {
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Handling SIGUSR1 in process %d, %lx\n", __func__, ownPid(), ownThread());
  readClientIpFromFile();
  if (acceptLinkUp()) gGotSigusr1.store(false);
}

void handleLinkEnd(int pppdStatus) {
  forgetLink();
  if (pppdStatus >= 0) applyPppdExitStatus(pppdStatus);
}

void handleSigalrm(const SessionToken& token) {
  gGotSigalrm.store(false);
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:EPC: %s", __func__, "SIGALRM triggered by EPC timer...");
  gEpcCheckPid.store(-1);
  pid_t pid = fork();
  gEpcCheckPid.store(pid);
  if (pid < 0) {
    CVLOG(CVLOG_ERROR, CVLOG_EPC, "Fork recurring EPC check error!");
    cvperror("fork");
    return;
  }
  if (pid > 0) return;
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", __func__, "Recurring EPC checking...");
  // _exit: the client's exit handling (onCvExit and the log clean-up) belongs to the parent.
  _exit(runRecurringEpcCheck(token));
}
