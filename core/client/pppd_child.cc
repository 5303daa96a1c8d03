#include "core/client/pppd_child.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/base/core_dumps.h"
#include "core/base/front_end.h"
#include "core/base/pid_file.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"

namespace {

// Set by sig_cont_handler, read by the waiting child.
std::atomic<bool> gGoReceived{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void setCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

sigset_t onlySigcont() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCONT);
  return set;
}

}  // namespace

void sig_cont_handler(int /*signal*/) {
  // SIGCONT stays blocked in the child except inside sigsuspend, so this runs only while the child
  // is waiting there and cannot interrupt the logger.
  gGoReceived.store(true);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:%s", "sig_cont_handler", "SIGCONT caught");
}

void setup_tty(int fd) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    frontEnd().showMessage("tcgetattr: (line 483)");
    return;
  }
  tio.c_iflag = IGNBRK | IGNPAR;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CLOCAL);
  tio.c_cflag |= CS8 | CREAD | HUPCL;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSAFLUSH, &tio) != 0) cvperror("ERROR: tcsetattr");
}

bool openPppPty(int* master, int* slave) {
  errno = 0;
  if (openpty(master, slave, nullptr, nullptr, nullptr) != 0) {
    if (errno == ENOENT)
      cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: There are no available ttys.  You can fix this by rebooting.");
    cvperror("ERROR: openpty");
    return false;
  }
  setCloseOnExec(*master);
  setCloseOnExec(*slave);
  setup_tty(*master);
  if (isPppSyncEnabled()) {
    int discipline = kHdlcLineDiscipline;
    // Kernels without N_HDLC refuse this; pppd then still runs, only without frame boundaries.
    (void)ioctl(*master, TIOCSETD, &discipline);
  }
  return true;
}

std::vector<std::string> pppdArguments(bool ipv6, int mtu, bool sync) {
  char mtuText[16];
  snprintf(mtuText, sizeof mtuText, "%d", mtu);
  std::vector<std::string> args{"pppd"};
  if (ipv6) args.emplace_back("+ipv6");
  for (const char* a : {"call", kPppdPeerName, "mtu", static_cast<const char*>(mtuText), "mru",
                        static_cast<const char*>(mtuText)})
    args.emplace_back(a);
  if (sync) args.emplace_back("sync");
  return args;
}

pid_t forkPppdChild(int master, int slave) {
  sigset_t cont = onlySigcont();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &cont, &previous);
  pid_t pid = fork();
  if (pid == 0) {
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "Child running execPpp...");
    execPpp(master, slave);
  }
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return pid;
}

void execPpp(int master, int slave) {
  // Normally already blocked by forkPppdChild; blocking again keeps the handler confined to the
  // wait below even for a caller that forked on its own.
  sigset_t cont = onlySigcont();
  sigset_t waitMask;
  pthread_sigmask(SIG_BLOCK, &cont, &waitMask);
  sigdelset(&waitMask, SIGCONT);

  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:child (pid = %d)", __func__, static_cast<int>(getpid()));
  dup2(slave, STDIN_FILENO);
  dup2(slave, STDOUT_FILENO);
  for (int fd : {master, slave})
    if (fd > STDERR_FILENO) close(fd);

  std::vector<std::string> args = pppdArguments(gSettings.ipv6Support != 0, gSettings.mtu, isPppSyncEnabled());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:child (pid = %d)", __func__, static_cast<int>(getpid()));

  // The pid file is how a stop request finds pppd; without it pppd could not be ended cleanly.
  if (writePidFile(kPppdPidFile, getpid()) != PidFileWrite::Written) _exit(1);

  // A stop request that arrives before the go signal ends the child instead of being swallowed by
  // the client's flag handler, which only the client process acts on.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  struct sigaction sa{};
  sa.sa_handler = sig_cont_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCONT, &sa, nullptr);

  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:child %d: Waiting for SIGCONT", __func__, static_cast<int>(getpid()));
  while (!gGoReceived.load()) sigsuspend(&waitMask);
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:child %d: Received SIGCONT", __func__, static_cast<int>(getpid()));

  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:child %d: Executing pppd with params file: %s", __func__,
        static_cast<int>(getpid()), kPppdPeerName);
  for (size_t i = 0; i < args.size(); ++i)
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:  pppd arg[%d] = \"%s\"", __func__, static_cast<int>(i), args[i].c_str());
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:  pppd arg[%d] = NULL", __func__, static_cast<int>(args.size()));

  // pppd inherits the signal mask; it must see SIGCONT like any other program.
  pthread_sigmask(SIG_SETMASK, &waitMask, nullptr);
  // pppd's own memory holds nothing of ours: it gets the core size limit the client was started with.
  restoreCoreDumpLimit();
  execvp(kPppdProgram, argv.data());
  int err = errno;
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:ERROR: pppd failed (%d) %s\n", __func__, err, strerror(err));
  fflush(stdout);
  _exit(err);
}
