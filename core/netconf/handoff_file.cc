#include "core/netconf/handoff_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/base/cancel.h"
#include "core/base/fd_io.h"
#include "core/client/settings.h"
#include "core/client/text_utils.h"
#include "core/base/unique_fd.h"
#include "core/log/cvlog.h"
#include "core/netconf/routes.h"
#include "core/netconf/value_checks.h"

namespace {

void addLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(" = ").append(value).push_back('\n');
}

}  // namespace

std::string formatCvSettings() {
  std::string out;
  // The hook run is a new process: it gets this session's log thresholds from here.
  for (int c = 0; c < kCvlogCategoryCount; ++c)
    addLine(out, cvlogCategoryStrings[c], cvlogPriorityStrings[cvlogGetPriority(c)]);
  for (const auto& suffix : gSettings.dnsSuffixes)
    if (suffix[0] != '\0') addLine(out, "dnsSuffix", fieldText(suffix));
  addLine(out, "tunnelAllMode", std::to_string(static_cast<int>(gSettings.tunnelAllMode)));
  if (gSettings.dns1[0] != '\0') addLine(out, "dns1", fieldText(gSettings.dns1));
  if (gSettings.dns2[0] != '\0') addLine(out, "dns2", fieldText(gSettings.dns2));
  addLine(out, "dnsMode", cvDnsModeToString(static_cast<unsigned>(gSettings.dnsMode)));
  // Only when asked for: a hook run of an older version passes an unknown key to the log
  // thresholds, which ignore it.
  if (gSettings.dnsResolvConf) addLine(out, "dnsResolvConf", "1");
  addLine(out, "sslvpnIp", fieldText(gSettings.sslvpnIp));
  if (gSettings.sslvpnIp6[0] != '\0') addLine(out, "sslvpnIp6", fieldText(gSettings.sslvpnIp6));
  if (gSettings.clientIpv6Addr[0] != '\0') addLine(out, "clientIpv6Addr", fieldText(gSettings.clientIpv6Addr));
  for (const auto& route : gRoute) {
    if (route.destination[0] == '\0') break;
    std::string text(fieldText(route.destination));
    text.append("/").append(fieldText(route.netmask));
    addLine(out, "route", text);
  }
  if (gSettings.ipv6Support) {
    for (int i = 0; i < gRoute6Count && i < kMaxRoutes6; ++i) addLine(out, "route6", fieldText(gRoute6[i]));
  }
  return out;
}

bool write_cvsettings_file() {
  // /tmp is shared: a file or link planted at the path by another user must neither be reused nor
  // followed, so the old file goes and the new one must be ours from its creation.
  if (unlink(kCvSettingsPath) != 0 && errno != ENOENT) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL,
              "ERROR: Cannot replace the settings file %s: %s. It may belong to another user; remove it as "
              "root and try again.",
              kCvSettingsPath, strerror(errno));
    return false;
  }
  UniqueFd fd(open(kCvSettingsPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: Cannot create the settings file %s: %s", kCvSettingsPath,
              strerror(errno));
    return false;
  }
  const std::string text = formatCvSettings();
  if (int err = writeFully(fd.get(), text.data(), text.size())) {
    // Half a file would give the link-up half a route or suffix; no file gives it none.
    unlink(kCvSettingsPath);
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: Cannot write the settings file %s: %s", kCvSettingsPath,
              strerror(err));
    return false;
  }
  return true;
}

namespace {

constexpr size_t kMaxSuffixLength = 127;
constexpr size_t kMaxHandoffSize = 1 << 20;  // far above what the route tables can produce

std::string cut(const char* value, size_t length) { return std::string(value, strnlen(value, length)); }

// Takes a checked value, or notes that it was refused.
bool take(CvSettingsFile& out, const char* key, std::string value, bool valid, std::string& field) {
  if (!valid) {
    out.refused.push_back(std::string(key) + " = " + value);
    return false;
  }
  field = std::move(value);
  return true;
}

}  // namespace

CvSettingsFile parseCvSettings(std::string_view text) {
  CvSettingsFile out;
  char key[128];
  char value[128];
  std::string line;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    line.assign(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (sscanf(line.c_str(), "%127s = %127[^\n]", key, value) != 2) continue;
    out.lines.emplace_back(key, value);
    const std::string_view k(key);
    std::string scratch;
    if (k == "dnsSuffix") {
      const std::string v = cut(value, kMaxSuffixLength);
      if (out.dnsSuffixes.size() < kMaxDnsSuffixes && take(out, key, v, isHostName(v), scratch))
        out.dnsSuffixes.push_back(std::move(scratch));
    } else if (k == "tunnelAllMode") {
      out.tunnelAllMode = atoi(value) != 0;
    } else if (k == "dns1" || k == "dns2") {
      const std::string v = cut(value, sizeof gSettings.dns1 - 1);
      (void)take(out, key, v, isIpAddress(v), k == "dns1" ? out.dns1 : out.dns2);
    } else if (k == "dnsMode") {
      out.dnsMode = cvDnsModeFromString(value);
    } else if (k == "dnsResolvConf") {
      out.dnsResolvConf = atoi(value) != 0;
    } else if (k == "route") {
      out.routes.emplace_back(value);
    } else if (k == "route6") {
      if (take(out, key, value, isIpv6Prefix(value), scratch)) out.routes6.push_back(std::move(scratch));
    } else if (k == "sslvpnIp") {
      const std::string v = cut(value, sizeof gSettings.sslvpnIp - 1);
      (void)take(out, key, v, isIpv4Address(v), out.sslvpnIp);
    } else if (k == "sslvpnIp6") {
      const std::string v = cut(value, sizeof gSettings.sslvpnIp6 - 1);
      (void)take(out, key, v, isIpv6Address(v), out.sslvpnIp6);
    } else if (k == "clientIpv6Addr") {
      const std::string v = cut(value, sizeof gSettings.clientIpv6Addr - 1);
      (void)take(out, key, v, isIpv6Address(v), out.clientIpv6Addr);
    } else {
      out.logLevels.emplace_back(key, value);
    }
  }
  return out;
}

void applyCvSettings(const CvSettingsFile& settings) {
  // The thresholds come first in the file, so the lines after them are logged as the client wanted.
  for (const auto& [category, priority] : settings.logLevels) cvlogSetPriorityStr(category.c_str(), priority.c_str());
  for (const auto& [key, value] : settings.lines)
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:Read: %s = %s", "load_cvsettings_file", key.c_str(), value.c_str());
  for (const std::string& refused : settings.refused)
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "Ignoring a setting that is not a valid address or name: %s", refused.c_str());

  for (const std::string& suffix : settings.dnsSuffixes) {
    if (gSettings.dnsSuffixCount >= kMaxDnsSuffixes) break;
    setField(gSettings.dnsSuffixes[gSettings.dnsSuffixCount++], suffix);
  }
  gSettings.tunnelAllMode = settings.tunnelAllMode ? 1 : 0;
  if (!settings.dns1.empty()) setField(gSettings.dns1, settings.dns1);
  if (!settings.dns2.empty()) setField(gSettings.dns2, settings.dns2);
  if (settings.dnsMode) gSettings.dnsMode = *settings.dnsMode;
  gSettings.dnsResolvConf = settings.dnsResolvConf ? 1 : 0;
  if (!settings.sslvpnIp.empty()) setField(gSettings.sslvpnIp, settings.sslvpnIp);
  if (!settings.sslvpnIp6.empty()) setField(gSettings.sslvpnIp6, settings.sslvpnIp6);
  if (!settings.clientIpv6Addr.empty()) setField(gSettings.clientIpv6Addr, settings.clientIpv6Addr);
  for (const std::string& route : settings.routes) save_sslvpn_route_text(route.c_str());
  for (const std::string& route : settings.routes6) save_sslvpn_route6(route.c_str());
}

void recheckSessionSettings() {
  const CvSettingsFile checked = parseCvSettings(formatCvSettings());
  // applyCvSettings adds to what is there and keeps fields the file leaves out; start them empty,
  // as in the new process of a hook run.
  clear_sslvpn_routes();
  gSettings.dnsSuffixCount = 0;
  memset(gSettings.dnsSuffixes, 0, sizeof gSettings.dnsSuffixes);
  for (char* text : {gSettings.dns1, gSettings.dns2, gSettings.sslvpnIp, gSettings.sslvpnIp6, gSettings.clientIpv6Addr})
    text[0] = '\0';
  applyCvSettings(checked);
}

bool load_cvsettings_file(uid_t clientUid) {
  clear_sslvpn_routes();
  // Never through a link, and a FIFO planted at the path must not block the open.
  UniqueFd fd(open(kCvSettingsPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP)
      CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:%s is a symbolic link; settings ignored", __func__, kCvSettingsPath);
    else
      CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:open %s: %s", __func__, kCvSettingsPath, strerror(errno));
    return false;
  }
  // Only a file the client (or root) wrote and nobody else could change may steer a root run.
  struct stat st;
  const char* refusal = nullptr;
  if (fstat(fd.get(), &st) != 0)
    refusal = "cannot be examined";
  else if (!S_ISREG(st.st_mode))
    refusal = "is not a regular file";
  else if (st.st_nlink != 1)
    refusal = "has more than one name";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refusal = "is writable by other users";
  else if (st.st_uid != 0 && st.st_uid != clientUid)
    refusal = "belongs to neither root nor the connecting user";
  if (refusal) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:%s %s; settings ignored", __func__, kCvSettingsPath, refusal);
    return false;
  }
  // The client wrote the file before it started pppd; the wait is for a writer still under way.
  (void)sleepFor(std::chrono::seconds(1), connectionCancel());
  CVLOG(CVLOG_TRACE, CVLOG_GENERAL, "%s:%d:%s", __func__, __LINE__, "Entering");

  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() >= kMaxHandoffSize) break;
  }
  fd.reset();
  if (unlink(kCvSettingsPath) != 0)
    CVLOG(CVLOG_WARN, CVLOG_GENERAL, "%s:unlink %s: %s", __func__, kCvSettingsPath, strerror(errno));
  applyCvSettings(parseCvSettings(text));
  CVLOG(CVLOG_TRACE, CVLOG_GENERAL, "%s:%d:%s", __func__, __LINE__, "Returning");
  return true;
}
