#include "core/netconf/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/shell.h"
#include "core/base/fd_io.h"
#include "core/base/unique_fd.h"
#include "core/client/disconnect.h"
#include "core/client/pppd_child.h"
#include "core/client/settings.h"
#include "core/client/text_utils.h"
#include "core/log/cvlog.h"
#include "core/netconf/dns.h"
#include "core/netconf/handoff_file.h"
#include "core/netconf/resolved_dns.h"
#include "core/netconf/routes.h"

namespace {

constexpr int kMaxAncestors = 32;  // pppd, ip-up, run-parts, the route script: a few hops at most
constexpr const char* kMonitorProgram = "/usr/sbin/cvMonitor";
constexpr int kOnlyLocal = 2;

std::string procFile(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The parent of `pid`, or -1. The command name in /proc/PID/stat may hold blanks and parentheses,
// so the fields are read after its last ")".
pid_t parentOf(pid_t pid) {
  std::ifstream in(procFile(pid, "stat"));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// The effective user of `pid` (the second number of its "Uid:" line).
std::optional<uid_t> effectiveUserOf(pid_t pid) {
  std::ifstream in(procFile(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

// Whether `pid` runs the host's pppd: the same file, however it was named when started.
bool runsPppd(pid_t pid) {
  struct stat exe;
  struct stat pppd;
  return stat(procFile(pid, "exe").c_str(), &exe) == 0 && stat(kPppdProgram, &pppd) == 0 && exe.st_dev == pppd.st_dev &&
         exe.st_ino == pppd.st_ino;
}

// The monitor program learns the session's DNS settings from its environment. A client that brings
// up several links in its own process must not hand one link's servers to the next.
void exportDnsSettings() {
  for (const char* name : {"DNS1", "DNS2"}) unsetenv(name);
  for (int i = 0; i < kMaxDnsSuffixes; ++i) unsetenv(("DNSSUFFIX" + std::to_string(i)).c_str());
  if (gSettings.dns1[0] != '\0') setenv("DNS1", gSettings.dns1, 1);
  if (gSettings.dns2[0] != '\0') setenv("DNS2", gSettings.dns2, 1);
  for (int i = 0; i < gSettings.dnsSuffixCount && i < kMaxDnsSuffixes; ++i)
    setenv(("DNSSUFFIX" + std::to_string(i)).c_str(), gSettings.dnsSuffixes[i], 1);
  setenv("DNSMODE", cvDnsModeToString(static_cast<unsigned>(gSettings.dnsMode)), 1);
}

// DNS for the link, and the monitor program that watches it.
void startLinkServices(const char* interface) {
  setupLinkDns(interface);
  if (gSettings.dnsMode != kOnlyLocal) exportDnsSettings();
  (void)runShell(kMonitorProgram);
}

bool wantsIpv6Routes() {
  return gSettings.clientIpv6Addr[0] != '\0' && gRoute6Count > 0 && clientSystemSupportsIpv6();
}

// A FILE* whose text stays in memory.
class MemoryFile {
 public:
  MemoryFile() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryFile() {
    if (file_) fclose(file_);
    free(data_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  [[nodiscard]] FILE* file() const { return file_; }
  [[nodiscard]] std::string text() {
    if (!file_ || fflush(file_) != 0) return {};
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

}  // namespace

std::optional<LinkClient> verifiedLinkClient(pid_t claimed, pid_t start) {
  if (claimed <= 1) return std::nullopt;
  pid_t pid = start;
  for (int hop = 0; hop < kMaxAncestors && pid > 1; ++hop) {
    if (runsPppd(pid)) {
      if (parentOf(pid) != claimed) return std::nullopt;
      const std::optional<uid_t> uid = effectiveUserOf(claimed);
      if (!uid) return std::nullopt;
      return LinkClient{claimed, *uid};
    }
    pid = parentOf(pid);
  }
  return std::nullopt;
}

void write_sslvpn_clientip(const char* address) {
  UniqueFd fd(open(kClientIpPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "Error opening sslvpn.clientip: %s", strerror(errno));
    return;
  }
  const std::string line = std::string(address ? address : "") + "\n";
  if (int err = writeFully(fd.get(), line.data(), line.size()))
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "Error writing sslvpn.clientip: %s", strerror(err));
  (void)fchmod(fd.get(), 0644);
}

void ppp_interface_up(int argc, char** argv) {
  const char* fn = __func__;
  CVLOG(CVLOG_TRACE, CVLOG_CONNECT, "%s:%d:%s", fn, __LINE__, "Entering");
  for (int i = 0; i < argc; ++i) CVLOG(CVLOG_TRACE, CVLOG_CONNECT, "%s:%d:argv[%d] = \"%s\"", fn, __LINE__, i, argv[i]);
  if (argc < 6) return;

  initGlobalSettings();
  // Only the client that started this link's pppd is told about it, and only its own (or root's)
  // settings are used: anyone may write the pid file.
  const auto claimed = static_cast<pid_t>(sslvpn_get_corvantis_pid());
  const std::optional<LinkClient> client = verifiedLinkClient(claimed, getppid());
  if (claimed >= 1 && !client)
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:CV PID %d did not start this link's pppd; it is not signalled", fn,
          static_cast<int>(claimed));
  (void)load_cvsettings_file(client ? client->uid : 0);

  setField(gSettings.clientIp, argv[5]);
  write_sslvpn_clientip(gSettings.clientIp);

  startLinkServices(argv[2]);
  update_sslvpn_route(argv[2]);
  if (wantsIpv6Routes()) update_sslvpn_route6(argv[2]);

  if (client) {
    CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:Sending SIGUSR1 to CV PID %d", fn, static_cast<int>(client->pid));
    if (kill(client->pid, SIGUSR1) != 0)
      CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "%s:kill %d: %s", fn, static_cast<int>(client->pid), strerror(errno));
  }
}

void ppp_interface_down() {
  CVLOG(CVLOG_TRACE, CVLOG_CONNECT, "%s:%d:%s", __func__, __LINE__, "Entering");
  killCvMonitor();
  cleanupLinkDns();
  flush_dns_cache();
  flush_arp_cache();
}

std::string link_up_in_process(const char* interface) {
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:link %s, client address %s", __func__, interface, gSettings.clientIp);
  recheckSessionSettings();
  // The tools complain on standard error about things that do not matter here (cp about SELinux
  // contexts on a kernel without SELinux, a monitor program that is not installed); a hook run's
  // standard error is pppd's, the client's the user's terminal. What matters is in the log.
  const QuietShellErrors quiet;
  startLinkServices(interface);
  MemoryFile cleanup;
  if (!cleanup.file()) {
    cvperror("open_memstream");
    return {};
  }
  install_sslvpn_routes(interface, cleanup.file());
  if (wantsIpv6Routes()) {
    // Its cleanup only takes the address off the interface, which goes away with the link anyway.
    MemoryFile ignored;
    if (ignored.file()) install_sslvpn_routes6(interface, ignored.file());
  }
  return cleanup.text();
}

void link_down_in_process(const std::string& cleanup) {
  CVLOG(CVLOG_DEBUG, CVLOG_CONNECT, "%s:%s", __func__, "Entering");
  const QuietShellErrors quiet;
  if (!cleanup.empty()) (void)runShell(cleanup);
  ppp_interface_down();
}
