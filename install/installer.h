// The two steps of installation and removal that the client does itself, as root: the install step
// writes the route script that pppd's hook lines run, prepares the pid files that the unprivileged
// client writes later, installs pppd's options file and adds the hook lines; the uninstall step
// removes every file the product installed or created and restores pppd's scripts.
#pragma once

inline constexpr const char* kPppPeersPath = "/etc/ppp/peers/sslvpn";

// The route script that pppd's ip-up hook runs: records its arguments and environment, then starts
// the link-up run of this program with pppd's six arguments.
extern const char* const kRouteScriptText;
// The pppd options file installed when the host has none.
extern const char* const kPppPeersText;

// 0 when every step succeeded, 1 otherwise (after printing the failure text). Needs root.
int installHelper();

// Needs root (the real user); otherwise prints why and removes nothing.
void uninstallCorvantis();

// Questions the GUI asks about the installation; nothing to do on this platform.
bool fixPppdPermission();
bool isInstallNeeded();
bool isRunningInApplicationsDir();
