// The hand-off file: the session's DNS and route settings, written by the client after the session
// parameters were read, for the hook run that pppd starts as root when the link comes up.
//
// Lines are "key = value", so the reader can take each with "%127s = %127[^\n]".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* kCvSettingsPath = "/tmp/cvSettings";

// The file's text, from the settings record, the log thresholds and the route tables.
[[nodiscard]] std::string formatCvSettings();

// Replaces the hand-off file with formatCvSettings(): the old file is removed and the new one is
// created exclusively, never through a symbolic link, with mode 0600. False, after telling the user
// why, when no fresh file could be written: a file left by another user (which an ordinary user
// cannot remove) would otherwise hand that user's routes and DNS servers to the root hook run.
[[nodiscard]] bool write_cvsettings_file();

// What a hand-off file says, as the hook run will use it. Values are cut to their fields' sizes and
// checked: addresses must be addresses, suffixes host names; a value that fails its check is not
// taken but listed in `refused`. Routes are kept as text and checked when they are saved.
struct CvSettingsFile {
  std::vector<std::pair<std::string, std::string>> lines;      // every line read, in order
  std::vector<std::pair<std::string, std::string>> logLevels;  // the keys that are not settings
  std::vector<std::string> dnsSuffixes;                        // at most 32
  bool tunnelAllMode = false;
  std::string dns1;
  std::string dns2;
  std::optional<int> dnsMode;
  bool dnsResolvConf = false;  // write /etc/resolv.conf even where systemd-resolved runs
  std::string sslvpnIp;
  std::string sslvpnIp6;
  std::string clientIpv6Addr;
  std::vector<std::string> routes;
  std::vector<std::string> routes6;
  std::vector<std::string> refused;  // "key = value" of each value not taken
};

// Reads the text of a hand-off file. Pure: malformed lines are skipped, nothing is logged.
[[nodiscard]] CvSettingsFile parseCvSettings(std::string_view text);

// Applies what was read: log thresholds first, then gSettings and the route tables (appended to).
void applyCvSettings(const CvSettingsFile& settings);

// For a link brought up in the client's own process (the built-in PPP engine), where no hook run
// reads a file: the session's settings go through the same text and the same checks as the hand-off
// file's, so the root work at link-up uses exactly what a hook run would. The route tables and the
// fields the file carries are rebuilt from that text.
void recheckSessionSettings();

// The hook run's reader: clears the route tables and, when "/tmp/cvSettings" is a regular file with
// a single name, not a symbolic link, writable by its owner only and owned by root or by
// `clientUid`, applies it and deletes it. Any other file is left alone, nothing of it is used, and
// the reason is logged. True when settings were applied.
bool load_cvsettings_file(uid_t clientUid = 0);
