/*
 * Builds the texts of route tool commands and of the cleanup script's head as plain strings,
 * without running anything. buildRouteCommands picks the net-tools or iproute2 form and returns an
 * add command with its matching remove command, both made from the same destination, gateway and
 * device words. A destination carrying its own extent skips the kind and netmask handling in
 * either form. The other helpers give a grep pattern for one address, a kind's display name, a
 * dotted-quad check and the script head.
 */
#include "core/netconf/route_commands.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/client/ipv4_utils.h"
#include "core/base/shell.h"
#include "core/log/cvlog.h"

namespace {

// Null turns into an empty view, so callers may pass a null destination, netmask or device without
// checking first.
std::string_view orEmpty(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// A destination that names its own extent needs neither a kind nor a netmask.
bool carriesOwnExtent(std::string_view destination) {
  return destination.find('/') != std::string_view::npos || destination == "default";
}

// verb is "add" or "delete"; kindArg and netmaskArg are tool syntax already made of shell words,
// and their blanks stay in place when they are empty, as the tool has always been called.
std::string netToolsCommand(std::string_view verb, std::string_view kindArg, std::string_view destination,
                            std::string_view netmaskArg, const char* gateway, std::string_view device) {
  std::string cmd = "/sbin/route ";
  cmd += verb;
  cmd += ' ';
  cmd += kindArg;
  cmd += ' ';
  cmd += shellWord(destination);
  cmd += ' ';
  cmd += netmaskArg;
  // A null gateway drops the " gw" clause; the device always comes last.
  cmd += gateway ? shellCommand(" gw %s dev %s", {gateway, device}) : shellCommand(" dev %s", {device});
  return cmd;
}

std::string ipRouteCommand(std::string_view verb, std::string_view destination, const char* gateway,
                           std::string_view device) {
  std::string cmd = "/sbin/ip route ";
  cmd += verb;
  cmd += gateway ? shellCommand(" %s via %s dev %s", {destination, gateway, device})
                 : shellCommand(" %s dev %s", {destination, device});
  return cmd;
}

}  // namespace

const char* routeKindName(int kind) {
  static constexpr std::array<const char*, 3> kNames = {"AUTO", "HOST", "NET"};
  // Kinds outside 0 to 2, such as -1 or 3, give "UNKNOWN" instead of reading past the array.
  return kind >= 0 && kind < static_cast<int>(kNames.size()) ? kNames[kind] : "UNKNOWN";
}

bool isDottedQuad(std::string_view text) {
  if (text.empty()) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return false;
  return std::count(text.begin(), text.end(), '.') == 3;
}

RouteCommands buildRouteCommands(const char* destination, const char* netmask, const char* gateway, const char* device,
                                 int kind, bool netTools, bool prepend) {
  const std::string_view dst = orEmpty(destination);
  const std::string_view dev = orEmpty(device);
  const bool ownExtent = carriesOwnExtent(dst);

  if (netTools) {
    std::string_view kindArg;
    std::string netmaskArg;
    // ROUTE_AUTO leaves both kindArg and netmaskArg empty.
    if (!ownExtent && kind == ROUTE_HOST) kindArg = "-host";
    if (!ownExtent && kind == ROUTE_NET) {
      kindArg = "-net";
      netmaskArg = shellCommand("netmask %s", {orEmpty(netmask)});
    }
    // The delete uses the same words as the add, so the cleanup removes exactly the route that was
    // added.
    return {netToolsCommand("add", kindArg, dst, netmaskArg, gateway, dev),
            netToolsCommand("delete", kindArg, dst, netmaskArg, gateway, dev)};
  }

  std::string target;
  if (ownExtent || kind == ROUTE_HOST || kind == ROUTE_AUTO) {
    target = dst;
  } else if (kind == ROUTE_NET) {
    // The netmask becomes a prefix length after a slash, the form ip expects in place of a
    // netmask.
    target = std::string(dst) + "/" + std::to_string(ipv4_str2prefixlen(netmask));
  } else {
    // An unknown kind leaves the target empty, yet both commands are still returned.
    CVLOG(CVLOG_ERROR, CVLOG_ROUTING, "Route dst(%s) or type(%d) error", destination ? destination : "<NULL>", kind);
  }
  // prepend changes only the add verb; the remove is always "del".
  return {ipRouteCommand(prepend ? "prepend" : "add", target, gateway, dev), ipRouteCommand("del", target, gateway, dev)};
}

std::string leadingAddressPattern(std::string_view address) {
  std::string pattern = "^";
  for (char c : address) {
    if (std::string_view(".[]*^$\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  pattern += "[[:space:]]";
  return pattern;
}

std::string cleanupScriptHead(std::string_view equals, std::string_view diagFile) {
  const std::string diag(diagFile);
  std::string head = "#!/bin/sh\n";
  // The script ends unless pppd's sixth argument equals "corvantis", so ip-down runs for other
  // connections change nothing.
  head += "[ \"$6\" " + std::string(equals) + " \"corvantis\" ] || exit\n";
  head += "date                >  " + diag + "\n";
  // Writes one echo line each for $0 to $6; the escaped dollar keeps the label literal, as in:
  // echo "\$3 = $3".
  for (char n = '0'; n <= '6'; ++n) {
    head += "echo \"\\$";
    head += n;
    head += " = $";
    head += n;
    head += "\"     >> " + diag + "\n";
  }
  head += "echo                >> " + diag + "\n";
  head += "echo \"Environment:\" >> " + diag + "\n";
  head += "env                 >> " + diag + "\n";
  head += "chmod 644 " + diag + "\n";
  return head;
}
