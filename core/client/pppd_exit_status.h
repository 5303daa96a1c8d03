// What pppd's exit status means for the connection: the texts pppd documents for each status and
// whether the status is a warning (the link may be tried again) or an error that stops reconnecting.
#pragma once

#include <array>

inline constexpr int kPppdExitStatusCount = 22;

// Indexed by pppd's exit status; statuses from kPppdExitStatusCount on have no text.
extern const std::array<const char*, kPppdExitStatusCount> PPPD_EXIT_STR;

enum class PppdExitClass {
  Warning,  // the link ended for a reason worth a new attempt
  Fatal,    // pppd cannot work on this host as it is
  Error,    // status 3: pppd lacks its setuid bit
  None,     // a status pppd does not document
};

// The class of `status`; None below 0 and from kPppdExitStatusCount on.
[[nodiscard]] PppdExitClass pppdExitClass(int status);

// Records a normal exit of pppd with `status`: sets gPppdExitStatus (0 for warnings), reports the
// status to the user and sets gShouldDisconnect for the statuses that make reconnecting pointless.
void applyPppdExitStatus(int status);
