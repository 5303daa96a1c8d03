#include "core/netconf/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/client/ipv4_utils.h"
#include "core/client/settings.h"
#include "core/client/text_utils.h"
#include "core/base/shell.h"
#include "core/base/unique_fd.h"
#include "core/log/cvlog.h"
#include "core/netconf/route_commands.h"

RouteEntry gRoute[kMaxRoutes];
int gRouteCount = 0;
char gRoute6[kMaxRoutes6][kRoute6TextSize];
int gRoute6Count = 0;
char gDefaultGatewayIp[16];

namespace {

constexpr const char* kNetToolsRoute = "/sbin/route";
// The cleanup scripts run as root: their record of the ip-down run goes where no other user can
// plant a link for root to write through (the diagnostic report collects the same directory).
constexpr const char* kCleanupDiagFile = "/etc/ppp/peers/sslvpncleanupparams.diag";
constexpr const char* kCleanupDiagFile6 = "/etc/ppp/peers/sslvpncleanupparams6.diag";

const char* orNull(const char* s) { return s ? s : "<NULL>"; }

// Which route tool to speak is decided per command, as the host may change underneath us.
bool netToolsAvailable() { return access(kNetToolsRoute, R_OK) == 0; }

bool pathExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

using UniquePipe = std::unique_ptr<FILE, CDeleter<pclose>>;

UniquePipe openPipe(const std::string& cmd) { return UniquePipe(openShellPipe(cmd)); }

// The cleanup scripts are run by pppd's ip-down hook as root, so they are executable by root only.
UniqueFile openCleanupScript(const char* path) {
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0744));
  if (!fd) return nullptr;
  if (fchmod(fd.get(), 0744) != 0) return nullptr;
  FILE* f = fdopen(fd.get(), "w");
  if (!f) return nullptr;
  (void)fd.release();
  return UniqueFile(f);
}

// Opens the cleanup script at `path` and writes its head; null (reported) when it cannot be written.
UniqueFile startCleanupScript(const char* function, const char* family, const char* path, const char* diagFile) {
  CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:Writing %s route cleanup to %s", function, family, path);
  UniqueFile script = openCleanupScript(path);
  if (!script) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "can't write to script file: %s", path);
    return nullptr;
  }
  // "=" is the only comparison a POSIX sh's test knows; dash rejects "==" and would end the
  // script on its first line.
  fputs(cleanupScriptHead("=", diagFile).c_str(), script.get());
  return script;
}

void writeLine(FILE* script, const std::string& line) {
  fputs(line.c_str(), script);
  fputc('\n', script);
}

// The last lines of the IPv4 script: the client's link-down handling, then it removes itself.
void writeIpv4ScriptTail(FILE* script, const char* scriptPath) {
  writeLine(script, "/usr/sbin/corvantis -c");
  writeLine(script, "echo > /etc/ppp/sslvpn.clientip");
  writeLine(script, shellCommand("rm -f %s", {scriptPath}));
}

// Keeps the appliance reachable outside the tunnel: a host route to it through the path the host
// uses now, and a host route to that path's gateway, both removed again by the cleanup script.
void addApplianceRoutes(FILE* script) {
  const std::string appliance = gSettings.sslvpnIp;
  // Only a route for exactly this address counts: a prefix match would take a route to 10.0.0.10
  // for one to 10.0.0.1.
  const std::string anchored = leadingAddressPattern(appliance);
  const int existing = runShell(shellCommand(netToolsAvailable() ? "/sbin/route -Fn | grep %s >/dev/null 2>&1"
                                                                   : "/sbin/ip route show | grep %s >/dev/null 2>&1",
                                               {anchored}));
  if (shellSucceeded(existing)) return;

  std::string query;
  if (pathExists("/usr/sbin/ip")) {
    query =
        shellCommand("/usr/sbin/ip route get %s | awk '{print $1 \" \" $3 \" \" $5 \" \" $2}' | grep %s | sort | uniq",
                     {appliance, anchored});
  } else if (pathExists("/sbin/ip")) {
    query = shellCommand("/sbin/ip route get %s | awk '{print $1 \" \" $3 \" \" $5 \" \" $2}' | grep %s | sort | uniq",
                         {appliance, anchored});
  } else {
    query = shellCommand("/sbin/route -C -n | awk '{print $2 \" \" $3 \" \" $7 \" \" $2}' | grep %s | sort | uniq",
                         {anchored});
  }

  bool failed = false;
  char words[4][16] = {};
  int ret = 0;
  if (UniquePipe pipe = openPipe(query)) {
    ret = fscanf(pipe.get(), "%15s %15s %15s %15s", words[0], words[1], words[2], words[3]);
  } else {
    failed = true;
  }
  // A directly connected appliance reads: address, device, source address, "dev".
  if (strcmp(words[3], "dev") == 0) std::swap(words[1], words[2]);
  const char* gateway = words[1];
  const char* device = words[2];
  // Only an answer replaces the address we asked about.
  if (ret >= 1) setField(gSettings.sslvpnIp, words[0]);

  CVLOG(CVLOG_TRACE, CVLOG_ROUTING, "%s:%d:ret: %d", __func__, __LINE__, ret);
  CVLOG(CVLOG_TRACE, CVLOG_ROUTING, "%s:%d:gSettings.sslvpnIp: %s", __func__, __LINE__, gSettings.sslvpnIp);
  CVLOG(CVLOG_TRACE, CVLOG_ROUTING, "%s:%d:gw: %s", __func__, __LINE__, gateway);
  CVLOG(CVLOG_TRACE, CVLOG_ROUTING, "%s:%d:dev: %s", __func__, __LINE__, device);

  if (ret == 3 || ret == 4)
    (void)write_sslvpn_route(gSettings.sslvpnIp, nullptr, gateway, device, ROUTE_HOST, false, script);
  else
    failed = true;

  setField(gDefaultGatewayIp, gateway);
  // Without a gateway word there is nothing to route to; a route to "" would only fail.
  if (gateway[0] != '\0') (void)write_sslvpn_route(gateway, nullptr, nullptr, device, ROUTE_HOST, false, script);

  if (failed) cvlogUser(CVLOG_WARN, CVLOG_GENERAL, "Error determining existing route to SSL VPN");
}

// Tunnel-all also sends the host's own networks into the tunnel, except the appliance and its
// gateway, whose host routes must keep going around it. The host's default route is left alone:
// the two halves of the address space already cover it, and a second default through the tunnel
// could be taken over by whatever renews the host's own (a DHCP client replacing "default").
void saveExistingRoute(const char* destination, const char* netmask) {
  if (strcmp(destination, gSettings.sslvpnIp) == 0 || strcmp(destination, gDefaultGatewayIp) == 0) return;
  if (strcmp(destination, "0.0.0.0") == 0 && strcmp(netmask, "0.0.0.0") == 0) return;
  save_sslvpn_route(destination, netmask);
}

void saveExistingRoutes() {
  CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:%s", __func__, "Reading existing routes...");
  const bool netTools = netToolsAvailable();
  UniquePipe pipe = openPipe(netTools ? "/sbin/route -Fn | grep -v -E '^127\\.0\\.0\\.' | awk '{print $1 \" \" $3}' | "
                                        "grep -E '([0-9]{1,3}\\.){3}[0-9]{1,3} ([0-9]{1,3}\\.){3}[0-9]{1,3}'"
                                      : "/sbin/ip route show | grep -v -E '^127\\.0\\.0\\.' | awk '{print $1}' ");
  if (!pipe) {
    cvperror("ERROR: reading existing routes");
    return;
  }
  if (netTools) {
    char destination[16];
    char netmask[16];
    while (fscanf(pipe.get(), "%15s %15s", destination, netmask) == 2) saveExistingRoute(destination, netmask);
    return;
  }
  char word[19];
  while (fscanf(pipe.get(), "%18s", word) == 1) {
    char address[19] = {};
    char netmask[16] = {};
    if (!ipv4_prefixlenAddr2AddrNetmask(word, address, netmask)) {
      CVLOG(CVLOG_WARN, CVLOG_ROUTING, " transform route %s failed and ignored", word);
      continue;
    }
    saveExistingRoute(address, netmask);
  }
}

// Runs one IPv6 set-up command, unless it outgrew the command buffer.
void runIpv6Command(const char* func, const char* what, const std::string& cmd) {
  if (cmd.size() > kRoute6CommandMax) {
    CVLOG(CVLOG_ERROR, CVLOG_ROUTING, "%s:Command too long, not run: %s", func, cmd.c_str());
    return;
  }
  CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:%s: %s", func, what, cmd.c_str());
  (void)runShell(cmd);
}

}  // namespace

void clear_sslvpn_routes() {
  gRouteCount = 0;
  gRoute6Count = 0;
  memset(gRoute, 0, sizeof gRoute);
  memset(gRoute6, 0, sizeof gRoute6);
  memset(gDefaultGatewayIp, 0, sizeof gDefaultGatewayIp);
}

void save_sslvpn_route(const char* destination, const char* netmask) {
  const bool isDefault = destination && strcmp(destination, "default") == 0;
  if (!isDefault && !(destination && netmask && isDottedQuad(destination) && isDottedQuad(netmask))) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Refusing to install invalid route: %s/%s", orNull(destination),
              orNull(netmask));
    return;
  }
  if (gRouteCount >= kMaxRoutes) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Reached max route entry count (%d), not all remote networks are installed",
              kMaxRoutes);
    return;
  }
  RouteEntry& entry = gRoute[gRouteCount++];
  setField(entry.destination, destination);
  setField(entry.netmask, netmask ? netmask : "");
}

void save_sslvpn_route_text(const char* text) {
  if (!text) return;
  char destination[16];
  char netmask[16];
  if (sscanf(text, "%15[0-9.]/%15[0-9.]", destination, netmask) == 2) save_sslvpn_route(destination, netmask);
}

void save_sslvpn_route6(const char* text) {
  if (!text) return;
  if (gRoute6Count >= kMaxRoutes6) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL,
              "Reached max customer route entry count: %d, not all remote networks are installed", kMaxRoutes6);
    return;
  }
  setField(gRoute6[gRoute6Count++], text);
}

namespace {

// write_sslvpn_route, and with `prepend` a tunnel route that goes before a route the host already
// has for the same destination.
int writeRoute(const char* destination, const char* netmask, const char* gateway, const char* device, int kind,
               bool isCv, FILE* fIpDown, bool prepend) {
  if (!fIpDown) {
    CVLOG(CVLOG_ERROR, CVLOG_ROUTING, "%s", "fIpDown is NULL");
    return 0;
  }
  CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:Writing route: %s/%s, gw %s, if %s, type %s, isCv %s", __func__,
        orNull(destination), orNull(netmask), orNull(gateway), orNull(device), routeKindName(kind),
        isCv ? "true" : "false");

  const RouteCommands cmds = buildRouteCommands(destination, netmask, gateway, device, kind, netToolsAvailable(), prepend);
  if (!cmds.fits()) {
    CVLOG(CVLOG_ERROR, CVLOG_ROUTING, "%s:Route command too long, not run: %s", __func__, cmds.add.c_str());
    return 0;
  }
  CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:Route setup: %s", __func__, cmds.add.c_str());
  (void)runShell(cmds.add);
  // Routes through the tunnel interface vanish with it; only the others need taking away.
  if (!isCv) {
    CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:Route cleanup: %s", __func__, cmds.remove.c_str());
    writeLine(fIpDown, cmds.remove);
  }
  fflush(fIpDown);
  return 1;
}

}  // namespace

int write_sslvpn_route(const char* destination, const char* netmask, const char* gateway, const char* device, int kind,
                       bool isCv, FILE* fIpDown) {
  return writeRoute(destination, netmask, gateway, device, kind, isCv, fIpDown, false);
}

void install_sslvpn_routes(const char* interface, FILE* cleanup) {
  if (gSettings.sslvpnIp[0] != '\0') addApplianceRoutes(cleanup);

  CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:Tunnel all mode: %s", __func__,
        gSettings.tunnelAllMode ? "enabled" : "disabled");
  const bool tunnelAll = gSettings.tunnelAllMode != 0;
  if (tunnelAll) {
    // Both halves of the address space: together they are more specific than any default route
    // the host has, so they win without touching it (the host route to the appliance, more
    // specific still, keeps the old path), and they vanish with the tunnel interface.
    save_sslvpn_route("0.0.0.0", "128.0.0.0");
    save_sslvpn_route("128.0.0.0", "128.0.0.0");
    saveExistingRoutes();
  }

  // In tunnel-all mode the tunnel's copies of the host's own networks must go before the host's
  // routes for them; iproute2 refuses to add a second route for a destination unless asked to
  // prepend it (net-tools always does).
  const char* device = interface ? interface : "";
  for (int i = 0; i < gRouteCount; ++i)
    (void)writeRoute(gRoute[i].destination, gRoute[i].netmask, gSettings.clientIp, device, ROUTE_NET, true, cleanup,
                     tunnelAll);
}

void update_sslvpn_route(const char* interface) {
  CVLOG(CVLOG_TRACE, CVLOG_ROUTING, "%s:%d:%s", __func__, __LINE__, "Entering");
  const char* scriptPath = getPppScriptIPv4Down();
  UniqueFile script = startCleanupScript(__func__, "IPv4", scriptPath, kCleanupDiagFile);
  if (!script) return;
  install_sslvpn_routes(interface, script.get());
  writeIpv4ScriptTail(script.get(), scriptPath);
}

void install_sslvpn_routes6(const char* interface, FILE* cleanup) {
  const char* device = interface ? interface : "";
  CVLOG(CVLOG_DEBUG, CVLOG_ROUTING, "%s:Tunnel all mode: %s", __func__,
        gSettings.tunnelAllMode ? "enabled" : "disabled");
  if (gSettings.tunnelAllMode) {
    // As for IPv4: the two halves win over the host's own default route, which a second "::/0"
    // could not be added beside ("File exists").
    save_sslvpn_route6("::/1");
    save_sslvpn_route6("8000::/1");
  } else {
    runIpv6Command(__func__, "Route setup", shellCommand("/sbin/ip -6 route del ::/0 dev %s", {device}));
  }

  if (gSettings.clientIpv6Addr[0] != '\0') {
    const std::string address = std::string(gSettings.clientIpv6Addr) + "/128";
    runIpv6Command(__func__, "Set up IPv6 PPP address",
                   shellCommand("/sbin/ip -6 address add %s dev %s\n", {address, device}));
    // $1 is the interface name pppd hands the ip-down hook.
    fputs(shellCommand("/sbin/ip -6 addr del %s dev $1\n", {address}).c_str(), cleanup);
    fputs("rm -f /etc/sysconfig/network-scripts/ifcfg-$1\n", cleanup);
  }

  const char* routeTemplate =
      netToolsAvailable() ? "/sbin/route -A inet6 add %s dev %s\n" : "/sbin/ip -6 route add %s dev %s\n";
  for (int i = 0; i < gRoute6Count; ++i)
    runIpv6Command(__func__, "Route setup", shellCommand(routeTemplate, {gRoute6[i], device}));
}

void update_sslvpn_route6(const char* interface) {
  CVLOG(CVLOG_TRACE, CVLOG_ROUTING, "%s:%d:%s", __func__, __LINE__, "Entering");
  const char* scriptPath = getPppScriptIPv6Down();
  UniqueFile script = startCleanupScript(__func__, "IPv6", scriptPath, kCleanupDiagFile6);
  if (!script) return;
  install_sslvpn_routes6(interface, script.get());
  fputs(shellCommand("rm -f %s\n", {scriptPath}).c_str(), script.get());
  script.reset();
  CVLOG(CVLOG_TRACE, CVLOG_ROUTING, "%s:%d:%s", __func__, __LINE__, "Returning");
}
