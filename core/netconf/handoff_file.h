// The hand-off file: the session's DNS and route settings, written by the client after the session
// parameters were read, for the hook run that pppd starts as root when the link comes up.
//
// Lines are "key = value", so the reader can take each with "%127s = %127[^\n]".
#pragma once

#include <string>

inline constexpr const char* kCvSettingsPath = "/tmp/cvSettings";

// The file's text, from the settings record, the log thresholds and the route tables.
[[nodiscard]] std::string formatCvSettings();

// Replaces the hand-off file with formatCvSettings(): the old file is removed and the new one is
// created exclusively, never through a symbolic link, with mode 0600. When it cannot be created
// nothing is written (and nothing reported: the link-up then just finds no settings).
void write_cvsettings_file();
