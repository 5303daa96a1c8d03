#include "install/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/base/fd_io.h"
#include "core/base/shell.h"
#include "core/base/unique_fd.h"
#include "core/client/file_utils.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/netconf/dns.h"
#include "core/netconf/hook_scripts.h"
#include "core/netconf/resolved_dns.h"

// The diagnostic lines go below /etc/ppp/peers, where the diagnostic report collects them: the
// script runs as root, and a fixed name in /tmp could be a link planted by another user for root
// to write through.
const char* const kRouteScriptText =
    "#!/bin/bash -\n"
    "[ \"$6\" == \"corvantis\" ] || exit\n"
    "date                >  /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$0 = $0\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$1 = $1\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$2 = $2\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$3 = $3\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$4 = $4\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$5 = $5\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"\\$6 = $6\"     >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo                >> /etc/ppp/peers/sslvpnparams.diag\n"
    "echo \"Environment:\" >> /etc/ppp/peers/sslvpnparams.diag\n"
    "env                 >> /etc/ppp/peers/sslvpnparams.diag\n"
    "\n"
    "chmod 644 /etc/ppp/peers/sslvpnparams.diag\n"
    "\n"
    "/usr/sbin/corvantis -n $1 $2 $3 $4 $5 $6\n";

const char* const kPppPeersText =
#include "ppp_peers_sslvpn.inc"
    ;

namespace {

constexpr const char* kFailureText =
    "Failed to edit pppd script to automatically add route to sslvpn. See README.txt for more information";
constexpr const char* kPidFiles[] = {"/etc/ppp/corvantis.pid", "/etc/ppp/corvantisppp.pid"};
constexpr const char* kSysconfigNetwork = "/etc/sysconfig/network";
constexpr const char* kIpv6UpScript = "/etc/ppp/ipv6-up";

// Replaces `path` with `text` (never through a link), mode `mode` whatever the umask.
bool writeWholeFile(const char* path, std::string_view text, mode_t mode, int flags = O_TRUNC) {
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode));
  if (!fd || writeFully(fd.get(), text.data(), text.size()) != 0 || fchmod(fd.get(), mode) != 0) {
    const int err = errno;
    CVLOG(CVLOG_ERROR, CVLOG_CONFIG, "Error writing to %s: %s (%d)", path, strerror(err), err);
    return false;
  }
  return true;
}

bool writeRouteScript() { return writeWholeFile(getPppScriptIPv4Up(), kRouteScriptText, 0744); }

// The client runs unprivileged and writes its pids into these files: they must exist and be
// writable by everyone. The hook run never trusts what it reads there (see verifiedLinkClient).
bool preparePidFiles() {
  for (const char* path : kPidFiles) {
    if (!touch(path)) {
      CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "Failed to create %s: %s (%d)", path, strerror(errno), errno);
      return false;
    }
    if (chmod(path, 0666) != 0) {
      CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "Failed to set permissions on %s: %s (%d)", path, strerror(errno), errno);
      return false;
    }
    CVLOG(CVLOG_INFO, CVLOG_GENERAL, "Installed %s", path);
  }
  unlink("/etc/ppp/sslvpn.pid2");
  unlink("/etc/ppp/sslvpn.pid");
  return true;
}

// pppd reads its options for our links from here; an administrator's own file is kept.
bool installPeersFile() {
  struct stat st;
  if (lstat(kPppPeersPath, &st) == 0) return true;
  if (mkdir("/etc/ppp/peers", 0755) != 0 && errno != EEXIST) {
    CVLOG(CVLOG_ERROR, CVLOG_CONFIG, "Error writing to %s: %s (%d)", kPppPeersPath, strerror(errno), errno);
    return false;
  }
  if (!writeWholeFile(kPppPeersPath, kPppPeersText, 0644, O_EXCL)) return false;
  CVLOG(CVLOG_INFO, CVLOG_GENERAL, "Installed %s", kPppPeersPath);
  return true;
}

bool setUpIpv6AndHooks() {
  const bool ipv6 = clientSystemSupportsIpv6();
  if (ipv6) {
    if (indexOfPrefixInFile("NETWORKING_IPV6", kSysconfigNetwork, true) < 0) {
      if (FILE* f = fopen(kSysconfigNetwork, "ae")) {
        fputs("NETWORKING_IPV6=yes", f);
        fclose(f);
      }
    }
    // Hosts whose ipv6-up takes its interface settings from a per-device file get one.
    if (indexOfPrefixInFile("CONFIG=$LOGDEVICE", kIpv6UpScript, true) >= 0 ||
        indexOfPrefixInFile("source_config", kIpv6UpScript, true) >= 0)
      (void)runShellCommand(
          "sed -i.cvipv6bak -e 's/^CONFIG=$LOGDEVICE/CONFIG=$REALDEVICE/' -e 's/^source_config/echo \"IPV6INIT=yes\" > "
          "\\/etc\\/sysconfig\\/network-scripts\\/$CONFIG/' /etc/ppp/ipv6-up",
          {});
  }
  // In the other layouts pppd's scripts run everything in their ".d" directories themselves.
  if (getLinuxCompatibilityMode() != 0) return true;
  if (!setupIpScript("/etc/ppp/ip-up", "sslvpnroute") || !setupIpScript("/etc/ppp/ip-down", "sslvpnroutecleanup"))
    return false;
  if (!ipv6) return true;
  return setupIpScript("/etc/ppp/ipv6-up", "sslvpnroute6") && setupIpScript("/etc/ppp/ipv6-down", "sslvpnroute6cleanup");
}

}  // namespace

int installHelper() {
  CVLOG(CVLOG_TRACE, CVLOG_GENERAL, "%s:%d", __func__, __LINE__);
  if (mkdir("/etc/ppp", 0755) != 0 && errno != EEXIST)
    CVLOG(CVLOG_ERROR, CVLOG_CONFIG, "%s:mkdir /etc/ppp: %s", __func__, strerror(errno));
  removeSslvpnRouteScripts();
  if (writeRouteScript() && preparePidFiles() && installPeersFile() && setUpIpv6AndHooks()) return 0;
  printf("%s\n", kFailureText);
  fflush(stdout);
  return 1;
}

void uninstallCorvantis() {
  if (getuid() != 0) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Uninstall failed due to insufficient permission!");
    printf("Try running '/usr/sbin/uninstallCorvantis' instead.\n");
    fflush(stdout);
    return;
  }
  cleanupLinkDns();
  flush_dns_cache();
  flush_arp_cache();

  static constexpr const char* kBeforeRouteScripts[] = {
      "rm -f /usr/lib/Corvantis.jar",
      "rm -rf /usr/share/corvantis",
      "rm -f /usr/share/applications/quenzor-corvantis.desktop",
  };
  // pppd's scripts come back from their saved copies where those exist; the hook lines are then
  // deleted from whatever is left (case-insensitively in the up scripts).
  static constexpr const char* kAfterRouteScripts[] = {
      "rm -f /usr/lib/libCorvantis.so",
      "rm -f /usr/lib64/libCorvantis.so",
      "rm -f /etc/ppp/peers/sslvpn*",
      "rm -f /etc/ppp/sslvpn*",
      "rm -f /etc/ppp/corvantis*",
      "rm -f /usr/sbin/corvantis",
      "rm -f /usr/sbin/cvMonitor",
      "rm -f /usr/sbin/uninstallCorvantis",
      "rm -f /usr/bin/corvantisGui",
      "rm -f /usr/share/man/man1/corvantis.1",
      "rm -f /usr/share/man/man2/corvantis.2",
      "mv -f /etc/ppp/ip-up.pre-sslvpn /etc/ppp/ip-up >/dev/null 2>&1 ",
      "mv -f /etc/ppp/ipv6-up.pre-sslvpn /etc/ppp/ipv6-up >/dev/null 2>&1 ",
      "mv -f /etc/ppp/ip-down.pre-sslvpn /etc/ppp/ip-down >/dev/null 2>&1 ",
      "mv -f /etc/ppp/ipv6-down.pre-sslvpn /etc/ppp/ipv6-down >/dev/null 2>&1 ",
      "sed -i '/#Quenzor SSLVPN#\\|sslvpnroute/Id' /etc/ppp/ip-up >/dev/null 2>&1 ",
      "sed -i '/#Quenzor SSLVPN#\\|sslvpnroute/Id' /etc/ppp/ipv6-up >/dev/null 2>&1 ",
      "sed -i '/corvantis -c\\|sslvpnroute/d' /etc/ppp/ip-down >/dev/null 2>&1 ",
      "sed -i '/corvantis -c\\|sslvpnroute/d' /etc/ppp/ipv6-down >/dev/null 2>&1 ",
      "cd ~; rm -f .corvantis.log",
  };
  for (const char* cmd : kBeforeRouteScripts) (void)runShellCommand(cmd, {});
  removeSslvpnRouteScripts();
  for (const char* cmd : kAfterRouteScripts) (void)runShellCommand(cmd, {});
  printf("Uninstaller complete\n");
  fflush(stdout);
}

bool fixPppdPermission() { return false; }
bool isInstallNeeded() { return false; }
bool isRunningInApplicationsDir() { return false; }
