// Ending a connection: the stop requests of the user, the system and the GUI, the monitor program's
// stop, and the client's exit handling.
#pragma once

inline constexpr const char* kCvMonitorControlFile = "/var/run/com.quenzor.corvantis.cvMonitor";
inline constexpr const char* kUninstallerProgram = "/usr/sbin/uninstallCorvantis";

// Ends pppd after a stop request (SIGTERM, SIGINT, an address conflict, a failed recurring EPC
// check): stops the monitor, sets gShouldDisconnect and state 3, and sends SIGTERM to the pid in
// the pppd pid file when that pid is our own pppd child (g_pppd_pid). The file is writable by every
// user, so any other pid in it is not signalled.
void scheduleDisconnect();

// The GUI's disconnect: 0 when SIGTERM was sent to pppd (or the built-in engine's link is ending
// on the cancel request), otherwise -1 or the failed kill's result.
// Safe to call from a thread other than the relay loop's: it also requests the connection's cancel
// handle, so a login or a tunnel in progress ends at once.
int disconnect();
// As disconnect, but clears gShouldDisconnect so that a new attempt follows the end of the link.
int initiateReconnect();

// Writes the monitor program's stop request; does nothing when the control file cannot be opened.
void killCvMonitor();

// The client's exit handling: stops the monitor and, when the appliance or the user asked for it,
// removes the EPC agent and runs the uninstaller. Returns 0, or the uninstaller's wait status.
int onCvExit();
