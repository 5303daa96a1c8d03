// The hook lines in pppd's scripts (/etc/ppp/ip-up and friends) that run this client's route
// scripts for its own links only, their set-up at installation, the update of hooks of an older
// form, and the removal of the route scripts.
#pragma once

#include <cstdio>
#include <string>

// The marker line above each hook line; the uninstaller deletes the lines that carry it.
inline constexpr const char* kHookMarker = "#Quenzor SSLVPN#";

// The hook line for the route script /etc/ppp/<name>: runs it with all of pppd's arguments when
// the sixth one (pppd's ipparam) is "corvantis" and the script is executable.
[[nodiscard]] std::string makeHookLine(const char* name);
// The same line as a sed replacement text: every "&" and "/" escaped.
[[nodiscard]] std::string makeSedHookLine(const char* name);

// Makes sure the pppd script `ipScriptPath` carries the current hook line for `routeScriptName`:
// created when missing, an older hook replaced, or the hook block added. Mode 0755 afterwards.
bool setupIpScript(const char* ipScriptPath, const char* routeScriptName);

// The steps of setupIpScript.
bool generateIpScript(const char* path, const char* name);
bool addHookLineToScript(const char* path, const char* name);
bool ipScriptContainsLegacyRouteHook(const char* path);
bool updateLegacyIpScript(const char* path, const char* hookLine, const char* sedHookLine);
// Writes the hook block: an empty line, the marker, the hook line and another empty line.
void writeRouteHook(FILE* file, const char* name);

// Deletes every route script of every layout and of the older naming.
void removeSslvpnRouteScripts();
