#include "core/netconf/resolved_dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/base/fd_io.h"
#include "core/base/shell.h"
#include "core/base/unique_fd.h"
#include "core/client/settings.h"
#include "core/client/text_utils.h"
#include "core/log/cvlog.h"
#include "core/netconf/dns.h"
#include "core/netconf/value_checks.h"

namespace {

enum DnsMode : int { kPreferRemote = 0, kOnlyRemote = 1, kOnlyLocal = 2 };

constexpr size_t kMaxResolvConfSize = 64 * 1024;
constexpr size_t kMaxInterfaceNameLength = 15;  // IFNAMSIZ less the terminator
constexpr std::string_view kBlanks = " \t\r";

// Up to `limit` bytes of what `fd` holds.
std::string readUpTo(int fd, size_t limit) {
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

// Runs resolvectl with `head` and then `tail` as its arguments, each one shell word. True when it
// exited with status 0.
bool resolvectl(std::initializer_list<std::string_view> head, const std::vector<std::string>& tail = {}) {
  std::vector<std::string_view> words(head);
  words.insert(words.end(), tail.begin(), tail.end());
  std::string templ = kResolvectlProgram;
  for (size_t i = 0; i < words.size(); ++i) templ += " %s";
  const std::string cmd = shellCommand(templ, words);
  const int ret = runShell(cmd);
  CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:cmd = %s; ret = %d; exit status = %d", __func__, cmd.c_str(), ret,
        (ret >> 8) & 0xff);
  return shellSucceeded(ret);
}

bool resolvedAnswers() { return shellSucceeded(runShellCommand("%s status >/dev/null 2>&1", {kResolvectlProgram})); }

void forgetResolvedLink() {
  if (unlink(kResolvedLinkPath) != 0 && errno != ENOENT)
    CVLOG(CVLOG_ERROR, CVLOG_DNS, "%s:unlink %s: %s", __func__, kResolvedLinkPath, strerror(errno));
}

// Written fresh, never through a link: link-down trusts what it names.
bool recordResolvedLink(std::string_view link) {
  forgetResolvedLink();
  UniqueFd fd(open(kResolvedLinkPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  const std::string line = std::string(link) + "\n";
  int err = fd ? writeFully(fd.get(), line.data(), line.size()) : errno;
  if (err == 0 && fchmod(fd.get(), 0644) != 0) err = errno;
  if (err != 0) {
    CVLOG(CVLOG_ERROR, CVLOG_DNS, "Cannot record the resolved link in %s: %s", kResolvedLinkPath, strerror(err));
    fd.reset();
    forgetResolvedLink();
    return false;
  }
  return true;
}

// Gives `link` gSettings' DNS settings as the mode says. False when resolved refused one of them.
bool applyResolvedDns(const std::string& link) {
  if (gSettings.dnsMode == kOnlyLocal) return true;
  std::vector<std::string> servers;
  for (const char* server : {gSettings.dns1, gSettings.dns2}) {
    const std::string_view value(server, strnlen(server, sizeof gSettings.dns1));
    if (!value.empty() && isIpAddress(value)) servers.emplace_back(value);
  }
  std::vector<std::string> domains;
  const int count = gSettings.dnsSuffixCount < kMaxDnsSuffixes ? gSettings.dnsSuffixCount : kMaxDnsSuffixes;
  for (int i = 0; i < count; ++i) {
    const std::string_view suffix = fieldText(gSettings.dnsSuffixes[i]);
    if (!suffix.empty() && isHostName(suffix)) domains.emplace_back(suffix);
  }
  if (servers.empty() && domains.empty()) return true;

  CVLOG(CVLOG_NOTICE, CVLOG_DNS, "Setting up DNS through systemd-resolved on %s", link.c_str());
  // "~." claims every name for this link that no other link claims more specifically, so the
  // host's own servers are asked only for their own domains.
  if (gSettings.dnsMode == kOnlyRemote) domains.emplace_back("~.");
  if (!servers.empty() && !resolvectl({"dns", link}, servers)) return false;
  if (!domains.empty() && !resolvectl({"domain", link}, domains)) return false;
  // Names that no link claims go to every default-route link at once, the host's and this one;
  // resolved takes the first good answer. Under "~." this changes nothing.
  if (!servers.empty() && !resolvectl({"default-route", link, "true"})) return false;
  return true;
}

// Through resolved on `link`, or the file when resolved refuses.
void setUpOnLink(const std::string& link) {
  if (recordResolvedLink(link)) {
    if (applyResolvedDns(link)) {
      flush_dns_cache();
      flush_arp_cache();
      return;
    }
    CVLOG(CVLOG_ERROR, CVLOG_DNS, "systemd-resolved refused the DNS settings for %s; writing %s instead", link.c_str(),
          kResolvConfPath);
    (void)revertResolvedDns();
  }
  setup_dns();
}

}  // namespace

bool namesOnlyResolvedStub(std::string_view resolvConf) {
  int servers = 0;
  bool onlyStub = true;
  while (!resolvConf.empty()) {
    const size_t end = resolvConf.find('\n');
    std::string_view line = resolvConf.substr(0, end);
    resolvConf.remove_prefix(end == std::string_view::npos ? resolvConf.size() : end + 1);
    // The resolver takes a keyword and its value as blank-separated words at the start of a line.
    auto word = [&line]() {
      const size_t start = line.find_first_not_of(kBlanks);
      if (start == std::string_view::npos) return std::string_view();
      line.remove_prefix(start);
      const size_t stop = std::min(line.find_first_of(kBlanks), line.size());
      const std::string_view w = line.substr(0, stop);
      line.remove_prefix(stop);
      return w;
    };
    if (word() != "nameserver") continue;
    ++servers;
    if (word() != kResolvedStubAddress) onlyStub = false;
  }
  return servers > 0 && onlyStub;
}

bool resolvedHandlesDns() {
  UniqueFd fd(open(kResolvConfPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || !namesOnlyResolvedStub(readUpTo(fd.get(), kMaxResolvConfSize))) {
    CVLOG(CVLOG_DEBUG, CVLOG_DNS, "%s:%s does not name systemd-resolved's stub alone", __func__, kResolvConfPath);
    return false;
  }
  if (!resolvedAnswers()) {
    CVLOG(CVLOG_WARN, CVLOG_DNS, "%s names systemd-resolved's stub, but resolved does not answer; writing the file",
          kResolvConfPath);
    return false;
  }
  return true;
}

bool isInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceNameLength || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

void setupLinkDns(const char* link) {
  // A record a crashed link-up left behind would make the next link-down revert instead of restore.
  forgetResolvedLink();
  if (gSettings.dnsResolvConf) {
    CVLOG(CVLOG_INFO, CVLOG_DNS, "%s:the file method was asked for", __func__);
  } else if (link && isInterfaceName(link) && resolvedHandlesDns()) {
    setUpOnLink(link);
    return;
  }
  setup_dns();
}

bool reapplyResolvedDns() {
  const std::optional<std::string> link = recordedResolvedLink();
  if (!link) return false;
  // Back to what resolved had before, so a suffix or server dropped meanwhile does not linger.
  (void)resolvectl({"revert", *link});
  setUpOnLink(*link);
  return true;
}

bool revertResolvedDns() {
  const std::optional<std::string> link = recordedResolvedLink();
  if (!link) return false;
  CVLOG(CVLOG_NOTICE, CVLOG_DNS, "Reverting systemd-resolved's DNS settings for %s", link->c_str());
  // Fails harmlessly when pppd has already removed the interface: resolved forgets a link's
  // settings with the link.
  (void)resolvectl({"revert", *link});
  forgetResolvedLink();
  return true;
}

void cleanupLinkDns() {
  if (!revertResolvedDns()) cleanup_dns();
}

std::optional<std::string> recordedResolvedLink() {
  UniqueFd fd(open(kResolvedLinkPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT)
      CVLOG(CVLOG_ERROR, CVLOG_DNS, "%s:open %s: %s", __func__, kResolvedLinkPath, strerror(errno));
    return std::nullopt;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    CVLOG(CVLOG_ERROR, CVLOG_DNS, "%s:%s is not a root-only regular file; ignored", __func__, kResolvedLinkPath);
    return std::nullopt;
  }
  std::string text = readUpTo(fd.get(), kMaxInterfaceNameLength + 2);
  if (const size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
  if (!isInterfaceName(text)) {
    CVLOG(CVLOG_ERROR, CVLOG_DNS, "%s:%s holds no interface name; ignored", __func__, kResolvedLinkPath);
    return std::nullopt;
  }
  return text;
}
