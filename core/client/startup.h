// Start-up of the client role, shared by the command-line program and the GUI library: the product
// banner, the process initialisation, the single-instance lock and the pppd permission check.
#pragma once

inline constexpr const char* kCvProductVersion = "10.0.807";
inline constexpr const char* kCvPlatformName = "Linux";
inline constexpr const char* kCvVendorName = "Quenzor";
inline constexpr const char* kCvSecondTitleLine = "SSL VPN client for Linux hosts";

inline constexpr const char* kCvPidLockPath = "/tmp/corvantis.pid";
inline constexpr const char* kPppdPath = "/usr/sbin/pppd";
inline constexpr const char* kPppPeersDir = "/etc/ppp/peers";

// The first title line: product, platform and version.
const char* cvTitleLine();

// The three banner lines and an empty line, on standard output.
void banner();

// Records the client's pid and prints the banner. False, after telling the user, when the options
// left no PPP mode usable: the front end then ends (the command line with status 1).
[[nodiscard]] bool cvInit();

// Takes the single-instance lock on kCvPidLockPath and writes our pid into it. The file is private to
// its owner (nobody else can open it to hold the lock), a name there that is not this user's own
// file is never used (root replaces it), and the file is removed when the holding process ends. On
// failure the reason has been written to standard error and logged.
[[nodiscard]] bool createPidLockFile();

// After daemon(): record locks belong to a process, so the detached process holds the lock file
// open but not its lock. Takes the lock again, waiting briefly for the exiting parent to let it go,
// and writes the new pid. True when it holds the lock again or this process never took it (-xapps).
[[nodiscard]] bool retakePidLockFile();

// pppd must be executable and its peers directory readable and searchable by the caller.
[[nodiscard]] bool checkPppdPermissions();
