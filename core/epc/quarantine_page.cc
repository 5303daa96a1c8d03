#include "core/epc/quarantine_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/base/invoking_user.h"
#include "core/base/unique_fd.h"
#include "core/epc/epc_policy.h"
#include "core/log/cvlog.h"

namespace {

constexpr size_t kMaxPageAddress = 255;
constexpr const char* kBrowsers[] = {"firefox", "mozilla", "chrome", "konqueror", "netscape", "opera"};
constexpr int kNotStarted = 127 << 8;  // the wait status of a child that could not run its program

bool isExecutableInPath(const char* name) {
  const char* path = getenv("PATH");
  std::string_view dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

void toDevNull() {
  const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  for (int stdFd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(fd, stdFd);
  if (fd > STDERR_FILENO) close(fd);
}

// Starts `program` with the address as its one argument, detached from the client (its own session,
// output discarded), as the invoking user under sudo, in that user's desktop session. 0 when the
// program was started, a non-zero wait status when it could not be.
int startBrowser(const char* program, const std::string& address) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!enterUserDesktopChild()) _exit(126);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) _exit(127);
    const pid_t browser = fork();
    if (browser < 0) _exit(127);
    if (browser == 0) {
      close(ends[0]);
      toDevNull();
      closeDescriptorsOnExec();
      setsid();
      execlp(program, program, address.c_str(), static_cast<char*>(nullptr));
      const char failed = 1;
      (void)!write(ends[1], &failed, 1);
      _exit(127);
    }
    close(ends[1]);
    // The pipe closes without a byte when exec succeeded.
    char failed = 0;
    ssize_t n;
    do {
      n = read(ends[0], &failed, 1);
    } while (n < 0 && errno == EINTR);
    _exit(n > 0 ? 127 : 0);
  }
  const std::optional<int> status = waitForChild(pid);
  return status ? *status : -1;
}

}  // namespace

namespace epc {

std::string quarantinePageAddress(const char* host) {
  std::string address = std::string("https://") + (host ? host : "") + "/cgi-bin/epcquarantine?action=show";
  if (address.size() > kMaxPageAddress) address.resize(kMaxPageAddress);
  return address;
}

}  // namespace epc

int showEpcQuarantineMsg(const char* host) {
  if (!gEpcShowCustomMsg) return 0;
  const std::string address = epc::quarantinePageAddress(host);
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:Try to open URL (%s) in browser", __func__, address.c_str());
  if (!mayStartProgramsForUser()) {
    // A browser running as root would give the appliance's page root's rights on this host.
    cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "EPC: open this page in a web browser for details: %s", address.c_str());
    return 0;
  }
  if (isExecutableInPath("xdg-open")) {
    CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:%s", __func__, "Open url with xdg-open command");
    return startBrowser("xdg-open", address);
  }
  CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:%s", __func__, "xdg-open not found");
  int status = kNotStarted;
  for (const char* browser : kBrowsers) {
    CVLOG(CVLOG_DEBUG, CVLOG_EPC, "%s:Try command(%s %s)", __func__, browser, address.c_str());
    status = startBrowser(browser, address);
    if (status == 0) break;
  }
  return status;
}
