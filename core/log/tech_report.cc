#include "core/log/tech_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/fd_io.h"
#include "core/client/settings.h"
#include "core/base/shell.h"
#include "core/base/unique_fd.h"
#include "core/log/cvlog.h"

namespace {

enum class When { Always, DefaultLayout, OtherLayouts, IfconfigReadable, IfconfigMissing };

struct TsrCommand {
  When when;
  const char* text;
};

constexpr TsrCommand kTsrCommands[] = {
    {When::Always, "date"},
    {When::Always, kTsrProfileStoreCommand},
    {When::Always, "uname -a"},
    {When::Always, "cat /proc/cpuinfo"},
    {When::Always, "for i in /etc/*-release ; do echo --- $i --- ; cat $i ; done"},
    {When::Always, "id"},
    {When::Always, "ls -lart /etc/ppp"},
    {When::Always, "ls -lart /etc/ppp/peers"},
    {When::Always, "cat /etc/ppp/ip-up"},
    {When::Always, "cat /etc/ppp/ip-down"},
    {When::DefaultLayout, "cat /etc/ppp/sslvpnroute"},
    {When::DefaultLayout, "cat /etc/ppp/sslvpnroutecleanup"},
    {When::OtherLayouts, "ls -lart /etc/ppp/ip-up.d"},
    {When::OtherLayouts, "for i in /etc/ppp/ip-up.d/* ; do echo --- $i --- ; cat $i ; done"},
    {When::OtherLayouts, "ls -lart /etc/ppp/ip-down.d"},
    {When::OtherLayouts, "for i in /etc/ppp/ip-down.d/* ; do echo --- $i --- ; cat $i ; done"},
    {When::Always, "cat /etc/ppp/ipv6-up"},
    {When::Always, "cat /etc/ppp/ipv6-down"},
    {When::DefaultLayout, "cat /etc/ppp/sslvpnroute6"},
    {When::DefaultLayout, "cat /etc/ppp/sslvpnroute6cleanup"},
    {When::OtherLayouts, "ls -lart /etc/ppp/ipv6-up.d"},
    {When::OtherLayouts, "for i in /etc/ppp/ipv6-up.d/* ; do echo --- $i --- ; cat $i ; done"},
    {When::OtherLayouts, "ls -lart /etc/ppp/ipv6-down.d"},
    {When::OtherLayouts, "for i in /etc/ppp/ipv6-down.d/* ; do echo --- $i --- ; cat $i ; done"},
    {When::Always, "cat /etc/ppp/corvantis.pid"},
    {When::Always, "cat /etc/ppp/corvantisppp.pid"},
    {When::Always, "cat /etc/ppp/peers/sslvpn"},
    {When::Always, "cat /etc/ppp/peers/sslvpnparams.diag"},
    {When::Always, "cat /etc/ppp/sslvpn.clientip"},
    {When::Always, "which pppd >/dev/null 2>&1 && ls -l `which pppd`"},
    {When::Always, "/usr/sbin/pppd --version"},
    {When::Always, "ldd /usr/sbin/corvantis"},
    {When::Always, "ls -l /lib/libcrypto* /lib/libssl* /usr/lib/libcrypto* /usr/lib/libssl*"},
    {When::Always, "which java >/dev/null 2>&1 && ls -l `which java`"},
    {When::Always, "java -version"},
    {When::Always, "netstat -rna -A inet,inet6"},
    {When::IfconfigReadable, "/sbin/ifconfig"},
    {When::IfconfigMissing, "/sbin/ip -s address show"},
    {When::Always, "ps awwux"},
    {When::Always, "cat /etc/resolv.conf"},
};

constexpr const char* kMaskedPassword = "********";

void appendToFile(const std::string& path, std::string_view text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return;
  (void)writeFully(fd.get(), text.data(), text.size());
}

// The profile store's section, read here rather than by cat so that the passwords can be masked.
void appendProfileStore(const std::string& reportPath) {
  const char* home = getenv("HOME");
  const std::string path = std::string(home ? home : "") + "/.corvantis";
  UniqueFile f(fopen(path.c_str(), "re"));
  if (!f) {
    appendToFile(reportPath, "cat: " + path + ": " + strerror(errno) + "\n");
    return;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  appendToFile(reportPath, redactProfileStore(text));
}

}  // namespace

std::vector<std::string> tsrCommands(int layout, bool ifconfigReadable) {
  std::vector<std::string> out;
  for (const auto& c : kTsrCommands) {
    bool take = false;
    switch (c.when) {
      case When::Always: take = true; break;
      case When::DefaultLayout: take = layout == 0; break;
      case When::OtherLayouts: take = layout != 0; break;
      case When::IfconfigReadable: take = ifconfigReadable; break;
      case When::IfconfigMissing: take = !ifconfigReadable; break;
    }
    if (take) out.emplace_back(c.text);
  }
  return out;
}

std::string redactProfileStore(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol == std::string_view::npos ? text.size() : eol + 1);
    text.remove_prefix(line.size());
    // server|user|password|domain: only profile lines have three separators.
    size_t first = line.find('|');
    size_t second = first == std::string_view::npos ? first : line.find('|', first + 1);
    size_t third = second == std::string_view::npos ? second : line.find('|', second + 1);
    if (third == std::string_view::npos || third == second + 1) {
      out.append(line);
      continue;
    }
    out.append(line.substr(0, second + 1));
    out.append(kMaskedPassword);
    out.append(line.substr(third));
  }
  return out;
}

int generate_tsr(const char* version, const char* outputPath) {
  if (!outputPath) return -1;
  char dirTemplate[] = "/tmp/cvdiag.tmp.XXXXXX";
  const bool haveDir = mkdtemp(dirTemplate) != nullptr;
  const std::string dir = dirTemplate;
  const std::string reportPath = dir + "/diag.txt";

  UniqueFile report(haveDir ? fopen(reportPath.c_str(), "we") : nullptr);
  if (!report) {
    cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "can't open '%s' for write tsr report!", reportPath.c_str());
    if (haveDir) rmdir(dir.c_str());
    return -1;
  }
  fprintf(report.get(), "====== Quenzor Corvantis Tech Support Report ======\n");
  fprintf(report.get(), "Version: %s\n", version ? version : "");
  const char* appliance = gSettings.sslvpnIp[0] ? gSettings.sslvpnIp : gSettings.sslvpnIp6;
  if (appliance[0]) fprintf(report.get(), "SSL VPN IP: %s\n", appliance);
  fprintf(report.get(), "Compatibility mode: %s\n", getLinuxCompatibilityModeString());
  report.reset();

  // Each section's heading is written here, not echoed through the shell, so that the command
  // shows literally (several hold backquotes and $i).
  const std::string redirect = shellCommand(" >> %s 2>&1", {reportPath});
  for (const std::string& command : tsrCommands(getLinuxCompatibilityMode(), access("/sbin/ifconfig", R_OK) == 0)) {
    appendToFile(reportPath, "\n=== Command: " + command + " ===\n");
    if (command == kTsrProfileStoreCommand) {
      appendProfileStore(reportPath);
    } else {
      (void)runShell(command + redirect);
    }
  }

  (void)runShellCommand("cat ~/.corvantis.log.0 ~/.corvantis.log > %s/corvantis.log 2>/dev/null", {dir});
  (void)runShellCommand("cd %s && tar zcf cvdiagtmp.tgz *", {dir});
  (void)runShellCommand("mv -f -- %s/cvdiagtmp.tgz %s", {dir, outputPath});
  (void)runShellCommand("rm -rf %s", {dir});
  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "A diagnostic report has been created at:\n%s", outputPath);
  return 0;
}
