/*
 * Prints the client's IPv4 and IPv6 addresses and the remote networks now routed, then runs the
 * post-connection scripts, and last shows the front end's connected message. Each script slot runs
 * its configured script, or, when none is configured, every non-directory entry found in that
 * slot's download directory.
 */
#include "core/log/connection_display.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/base/c_ptr.h"
#include "core/base/front_end.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/netconf/routes.h"
#include "core/session/remote_scripts.h"

namespace {

// Exactly one takes the singular; zero and any larger count take the plural.
const char* networks(int count) { return count == 1 ? "network" : "networks"; }

// A slot without a script definition runs every file downloaded into its directory.
void runDownloadedScripts(int slot) {
  const std::string dir = postScriptDir(slot);
  std::unique_ptr<DIR, CDeleter<closedir>> d(opendir(dir.c_str()));
  if (!d) return;
  while (const dirent* entry = readdir(d.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // Directories and entries that stat cannot read are skipped; stat follows links, so a link to
    // a file is run. Files run in readdir order, which is not sorted.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    runScript(path.c_str(), "", "");
  }
}

void runPostConnectionScripts() {
  for (int slot = 0; slot < kMaxScripts; ++slot) {
    const ScriptEntry& s = gSettings.scripts[slot];
    if (s.scriptPath[0] != '\0')
      runScript(s.scriptPath, s.scriptArgs, s.scriptDir);
    else
      runDownloadedScripts(slot);
  }
}

}  // namespace

void sslvpn_display_connection_up() {
  if (gSettings.clientIp[0] != '\0')
    cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Client IP Address: %s", gSettings.clientIp);
  if (gSettings.clientIpv6Addr[0] != '\0')
    cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Client IPv6 Address: %s", gSettings.clientIpv6Addr);

  cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "You now have access to the following %d remote %s:", gRouteCount,
            networks(gRouteCount));
  for (int i = 0; i < gRouteCount; ++i)
    cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "    %s/%s", gRoute[i].destination, gRoute[i].netmask);

  // The IPv6 list appears only with IPv6 support on and at least one IPv6 route, while the IPv4
  // heading is printed even for zero routes.
  if (gSettings.ipv6Support && gRoute6Count > 0) {
    cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "You now have access to the following %d remote IPv6 %s:", gRoute6Count,
              networks(gRoute6Count));
    for (int i = 0; i < gRoute6Count; ++i) cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "    %s", gRoute6[i]);
  }

  // The scripts run first, so the connected message is shown only after runPostConnectionScripts
  // returns.
  runPostConnectionScripts();
  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "%s", frontEnd().connectedMessage());
}
