#include "core/netconf/handoff_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/base/fd_io.h"
#include "core/client/settings.h"
#include "core/base/unique_fd.h"
#include "core/log/cvlog.h"
#include "core/netconf/routes.h"

namespace {

void addLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(" = ").append(value).push_back('\n');
}

// The record's texts are fixed-size arrays; never read past one that lost its terminator.
template <size_t N>
std::string_view field(const char (&text)[N]) {
  return {text, strnlen(text, N)};
}

}  // namespace

std::string formatCvSettings() {
  std::string out;
  // The hook run is a new process: it gets this session's log thresholds from here.
  for (int c = 0; c < kCvlogCategoryCount; ++c)
    addLine(out, cvlogCategoryStrings[c], cvlogPriorityStrings[cvlogGetPriority(c)]);
  for (const auto& suffix : gSettings.dnsSuffixes)
    if (suffix[0] != '\0') addLine(out, "dnsSuffix", field(suffix));
  addLine(out, "tunnelAllMode", std::to_string(static_cast<int>(gSettings.tunnelAllMode)));
  if (gSettings.dns1[0] != '\0') addLine(out, "dns1", field(gSettings.dns1));
  if (gSettings.dns2[0] != '\0') addLine(out, "dns2", field(gSettings.dns2));
  addLine(out, "dnsMode", cvDnsModeToString(static_cast<unsigned>(gSettings.dnsMode)));
  addLine(out, "sslvpnIp", field(gSettings.sslvpnIp));
  if (gSettings.sslvpnIp6[0] != '\0') addLine(out, "sslvpnIp6", field(gSettings.sslvpnIp6));
  if (gSettings.clientIpv6Addr[0] != '\0') addLine(out, "clientIpv6Addr", field(gSettings.clientIpv6Addr));
  for (const auto& route : gRoute) {
    if (route.destination[0] == '\0') break;
    std::string text(field(route.destination));
    text.append("/").append(field(route.netmask));
    addLine(out, "route", text);
  }
  if (gSettings.ipv6Support) {
    for (int i = 0; i < gRoute6Count && i < kMaxRoutes6; ++i) addLine(out, "route6", field(gRoute6[i]));
  }
  return out;
}

void write_cvsettings_file() {
  // /tmp is shared: a file or link planted at the path by another user must neither be reused nor
  // followed, so the old file goes and the new one must be ours from its creation.
  if (unlink(kCvSettingsPath) != 0 && errno != ENOENT)
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:unlink %s: %s", __func__, kCvSettingsPath, strerror(errno));
  UniqueFd fd(open(kCvSettingsPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:open %s: %s", __func__, kCvSettingsPath, strerror(errno));
    return;
  }
  const std::string text = formatCvSettings();
  if (int err = writeFully(fd.get(), text.data(), text.size())) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:write %s: %s", __func__, kCvSettingsPath, strerror(err));
    // Half a file would give the link-up half a route or suffix; no file gives it none.
    unlink(kCvSettingsPath);
  }
}
