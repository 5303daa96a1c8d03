/*
 * Gives each of pppd's exit statuses a text and a class, and acts on a status once pppd has
 * exited. The table kPppdExit is indexed by the status. PPPD_EXIT_STR is built from its texts.
 * pppdExitClass bounds-checks the index before reading the table. applyPppdExitStatus stores the
 * status in gPppdExitStatus, reports it according to its class, and sets gShouldDisconnect for the
 * classes that stop reconnecting.
 */
#include "core/client/pppd_exit_status.h"

#include "core/client/settings.h"
#include "core/log/cvlog.h"

namespace {

struct PppdExitInfo {
  const char* text;
  PppdExitClass cls;
};

using enum PppdExitClass;
// Two texts carry U+2019 (right single quotation mark) as pppd's own documentation has it.
constexpr PppdExitInfo kPppdExit[kPppdExitStatusCount] = {
    {"Pppd has detached, or otherwise the connection was successfully established and terminated at the "
     "peer\u2019s request.",
     Warning},
    {"An immediately fatal error of some kind occurred, such as an essential system call failing, or running "
     "out of virtual memory.",
     Fatal},
    {"An error was detected in processing the options given, such as two mutually exclusive options being used.",
     Fatal},
    {"Pppd is not setuid-root and the invoking user is not root.", Error},
    {"The kernel does not support PPP, for example, the PPP kernel driver is not included or cannot be loaded.",
     Fatal},
    {"Pppd terminated because it was sent a SIGINT, SIGTERM or SIGHUP signal.", Warning},
    {"The serial port could not be locked.", Fatal},
    {"The serial port could not be opened.", Fatal},
    {"The connect script failed (returned a non-zero exit status).", Fatal},
    {"The command specified as the argument to the pty option could not be run.", Fatal},
    {"The PPP negotiation failed, that is, it didn\u2019t reach the point where at least one network protocol "
     "(e.g. IP) was running.",
     Fatal},
    {"The peer system failed (or refused) to authenticate itself.", Fatal},
    {"The link was established successfully and terminated because it was idle.", Warning},
    {"The link was established successfully and terminated because the connect time limit was reached.", Warning},
    {"Callback was negotiated and an incoming call should arrive shortly.", Warning},
    {"The link was terminated because the peer is not responding to echo requests.", Warning},
    {"The link was terminated by the modem hanging up.", Warning},
    {"The PPP negotiation failed because serial loopback was detected.", Fatal},
    {"The init script failed (returned a non-zero exit status).", Fatal},
    {"We failed to authenticate ourselves to the peer.", Fatal},
    {"PPPD_EXIT_TRAFFIC_LIMIT", Warning},
    {"PPPD_EXIT_CNID_AUTH_FAILED", Warning},
};

// Copies each entry's text into an array of the same length, so the exported texts and the classes
// come from one table and cannot drift apart.
constexpr std::array<const char*, kPppdExitStatusCount> exitTexts() {
  std::array<const char*, kPppdExitStatusCount> texts{};
  for (int i = 0; i < kPppdExitStatusCount; ++i) texts[i] = kPppdExit[i].text;
  return texts;
}

}  // namespace

const std::array<const char*, kPppdExitStatusCount> PPPD_EXIT_STR = exitTexts();

PppdExitClass pppdExitClass(int status) {
  // Out-of-range statuses return None before any indexing: -1 or 22 both give None, so the
  // 22-entry table is never read outside its bounds.
  if (status < 0 || status >= kPppdExitStatusCount) return None;
  return kPppdExit[status].cls;
}

void applyPppdExitStatus(int status) {
  // Stored before classification, so a status with class None stays recorded as given, while
  // nothing is logged and gShouldDisconnect is left untouched.
  gPppdExitStatus.store(status);
  switch (pppdExitClass(status)) {
    case Warning:
      // After the user's own stop request pppd's "terminated by signal" is no news to anyone.
      if (!gShouldDisconnect.load())
        cvlogUser(CVLOG_WARN, CVLOG_GENERAL, "WARNING: %s (%d)", PPPD_EXIT_STR[status], status);
      // A warning is always recorded as 0, even when it was not reported. For example, status 5
      // (terminated by a signal) ends as 0.
      gPppdExitStatus.store(0);
      break;
    case Fatal:
      cvlogUser(CVLOG_FATAL, CVLOG_GENERAL, "FATAL: %s (%d)", PPPD_EXIT_STR[status], status);
      gShouldDisconnect.store(true);
      break;
    case Error:
      cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "ERROR: %s (%d)", PPPD_EXIT_STR[status], status);
      // Only status 3 has class Error in the table; it gets a second, fatal-level message that
      // names the remedy.
      cvlogUser(CVLOG_FATAL, CVLOG_GENERAL,
                "Please delete and reinstall Corvantis, or run 'chmod u+s /usr/sbin/pppd' as an administrator.");
      gShouldDisconnect.store(true);
      break;
    case None:
      break;
  }
}
