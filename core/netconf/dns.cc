#include "core/netconf/dns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base/shell.h"
#include "core/client/settings.h"
#include "core/client/text_utils.h"
#include "core/log/cvlog.h"
#include "core/netconf/value_checks.h"

namespace {

enum DnsMode : int { kPreferRemote = 0, kOnlyRemote = 1, kOnlyLocal = 2 };

constexpr size_t kMaxSuffixLength = 127;

// How an error after a command is reported.
enum class OnError { LogText, Silent };

// Runs one of the fixed command texts below. None of them carries a value, so there is nothing to
// quote.
int runDnsCommand(const char* func, const char* cmd, OnError onError = OnError::LogText) {
  errno = 0;
  const int ret = runShell(cmd);
  const int err = errno;
  CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:cmd = %s; ret = %d; exit status = %d", func, cmd, ret, (ret >> 8) & 0xff);
  if (err != 0 && onError == OnError::LogText) CVLOG(CVLOG_ERROR, CVLOG_DNS, "%s", strerror(err));
  errno = err;
  return ret;
}

// The first line of a command's output, without its line end.
std::string firstLineOf(const char* cmd) {
  std::string line;
  if (FILE* pipe = openShellPipe(cmd)) {
    char* buf = nullptr;
    size_t cap = 0;
    const ssize_t n = getline(&buf, &cap, pipe);
    if (n > 0) line.assign(buf, static_cast<size_t>(n));
    free(buf);
    pclose(pipe);
  }
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Where the host's own configuration is read while the tunnel is up: the saved copy, unless that is
// a link with a relative target ("../run/...", as resolved and resolvconf make it). Such a link
// keeps its text for the restore, but from /etc/ppp it points elsewhere; its target is then read
// from /etc, where the link was made.
std::string savedConfigurationSource() {
  char target[PATH_MAX];
  const ssize_t n = readlink(kResolvConfBackupPath, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target || target[0] == '/') return kResolvConfBackupPath;
  return "/etc/" + std::string(target, static_cast<size_t>(n));
}

// Takes an environment value into a settings field when `valid` accepts it.
template <size_t N>
bool takeEnv(const char* name, char (&field)[N], bool (*valid)(std::string_view)) {
  const char* value = getenv(name);
  if (!value) return false;
  const std::string_view cut(value, strnlen(value, N - 1));
  if (!valid(cut)) {
    CVLOG(CVLOG_ERROR, CVLOG_DNS, "Ignoring %s: not a valid address or name", name);
    return false;
  }
  setField(field, cut);
  return true;
}

}  // namespace

void flush_dns_cache() {}
void flush_arp_cache() {}

void setup_dns() {
  if (gSettings.dns1[0] == '\0' && gSettings.dns2[0] == '\0' && gSettings.dnsSuffixes[0][0] == '\0') return;
  if (gSettings.dnsMode != kOnlyLocal) {
    setup_dns_servers_linux();
    setup_dns_suffix_linux();
    flush_dns_cache();
  }
  flush_arp_cache();
}

void cleanup_dns() { cleanup_dns_servers_linux(); }

void setup_dns_servers_linux() {
  const char* fn = __func__;
  CVLOG(CVLOG_NOTICE, CVLOG_DNS, "%s", "Setting up DNS");

  // The saved file is what link-down puts back: a symbolic link is saved as the link.
  bool keepContext = true;
  if (runDnsCommand(fn, "cp --preserve=context  -d /etc/resolv.conf /etc/ppp/resolv.conf.cvbak", OnError::Silent) !=
      0) {
    keepContext = false;
    const char* cmd = "cp -d /etc/resolv.conf /etc/ppp/resolv.conf.cvbak";
    (void)runDnsCommand(fn, cmd, OnError::Silent);
    if (errno != 0) CVLOG(CVLOG_ERROR, CVLOG_DNS, "cmd: %s failed, error:%s", cmd, strerror(errno));
  }
  // A plain file in place of a link, so that what follows does not reach the link's target.
  const std::string saved = savedConfigurationSource();
  (void)runDnsCommand(fn, shellCommand(keepContext ? "rm -f /etc/resolv.conf ;cp --preserve=context %s /etc/resolv.conf"
                                                   : "rm -f /etc/resolv.conf ;cp %s /etc/resolv.conf",
                                       {saved})
                              .c_str());
  if (gSettings.dnsMode != kPreferRemote && gSettings.dnsMode != kOnlyRemote) return;

  FILE* file = fopen(kResolvConfPath, "we");
  if (!file) {
    const int err = errno;
    cvperror("ERROR: fopen(\"/etc/resolv.conf\", \"w\") failed");
    CVLOG(CVLOG_ERROR, CVLOG_DNS, "fopen(\"%s\", \"w\") failed: %s", kResolvConfPath, strerror(err));
    return;
  }
  for (const char* server : {gSettings.dns1, gSettings.dns2}) {
    const std::string_view value(server, strnlen(server, sizeof gSettings.dns1));
    // Each server is one line of its own, whatever put it into the record.
    if (value.empty() || !isIpAddress(value)) continue;
    fprintf(file, "nameserver %.*s\n", static_cast<int>(value.size()), value.data());
    CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:nameserver %.*s", fn, static_cast<int>(value.size()), value.data());
  }
  fclose(file);
  (void)runDnsCommand(fn, "chmod a+r /etc/resolv.conf");
  // The host's own servers and options follow the tunnel's; its search line is merged below.
  if (gSettings.dnsMode == kPreferRemote)
    (void)runDnsCommand(fn, shellCommand("grep -v '^search[ \t]' %s >> /etc/resolv.conf", {saved}).c_str());
}

void setup_dns_suffix_linux() {
  cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Setting up DNS suffixes");
  // grep gets a real tab in its bracket (a "\t" there would be a backslash and a "t" to grep); sed
  // reads "\t" as a tab itself.
  const std::string local = firstLineOf(
      shellCommand("grep '^search[ \t]' %s | sed -e 's/^search[ \\t]//'", {savedConfigurationSource()}).c_str());

  std::string remote;
  const int count = gSettings.dnsSuffixCount < kMaxDnsSuffixes ? gSettings.dnsSuffixCount : kMaxDnsSuffixes;
  for (int i = 0; i < count; ++i) {
    const std::string_view suffix = fieldText(gSettings.dnsSuffixes[i]);
    if (suffix.empty() || !isHostName(suffix)) continue;
    // A suffix the host already searches (even inside a longer name) is not repeated.
    if (local.find(suffix) != std::string::npos) continue;
    if (!remote.empty()) remote += ' ';
    remote += suffix;
  }
  if (remote.empty() && local.empty()) return;

  if (FILE* file = fopen(kResolvConfPath, "ae")) {
    if (remote.empty())
      fprintf(file, "search %s\n", local.c_str());
    else
      fprintf(file, "search %s %s\n", remote.c_str(), local.c_str());
    fclose(file);
  }
  CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:search %s %s", __func__, remote.c_str(), local.c_str());
}

void cleanup_dns_servers_linux() {
  const char* fn = __func__;
  CVLOG(CVLOG_NOTICE, CVLOG_DNS, "%s", "Restoring DNS settings");
  // rename puts back whatever was saved, a symbolic link as the link.
  errno = 0;
  int ret = rename(kResolvConfBackupPath, kResolvConfPath);
  int err = errno;
  CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:rename /etc/ppp/resolv.conf.cvbak /etc/resolv.conf; ret = %d; exit status = %d", fn,
        ret, (ret >> 8) & 0xff);
  if (ret != 0) CVLOG(CVLOG_ERROR, CVLOG_DNS, "%s", strerror(err));

  ret = chmod(kResolvConfPath, 0644);
  err = errno;
  CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:chmod 0644 /etc/resolv.conf; ret = %d", fn, ret);
  if (ret != 0) CVLOG(CVLOG_ERROR, CVLOG_DNS, "%s", strerror(err));

  ret = chown(kResolvConfPath, 0, 0);
  err = errno;
  CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:chown 0:0 /etc/resolv.conf; ret = %d", fn, ret);
  if (ret != 0) CVLOG(CVLOG_ERROR, CVLOG_DNS, "%s", strerror(err));
}

void load_dns_settings_from_env() {
  CVLOG(CVLOG_TRACE, CVLOG_GENERAL, "%s:%d:%s", __func__, __LINE__, "Entering");
  (void)takeEnv("DNS1", gSettings.dns1, isIpAddress);
  (void)takeEnv("DNS2", gSettings.dns2, isIpAddress);
  gSettings.dnsSuffixCount = 0;
  for (int n = 0; n < kMaxDnsSuffixes; ++n) {
    const std::string name = "DNSSUFFIX" + std::to_string(n);
    char suffix[kMaxSuffixLength + 1];
    // Gaps in the numbering close up.
    if (takeEnv(name.c_str(), suffix, isHostName)) setField(gSettings.dnsSuffixes[gSettings.dnsSuffixCount++], suffix);
  }
  gSettings.dnsMode = cvDnsModeFromString(getenv("DNSMODE"));
}
