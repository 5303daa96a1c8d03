// One whole connection attempt: pppd's permissions, the appliance's address, the TLS context, the
// login, the session parameters and scripts, the tunnel with pppd on a pseudo-terminal, and at the end
// the logout. Both front ends call it once per attempt; reconnecting is theirs to decide from
// gShouldDisconnect and gSettings.autoReconnect.
#pragma once

#include <cstddef>

// The pid of the process that runs the relay loop, for the link-up hook's SIGUSR1.
inline constexpr const char* kRelayPidFile = "/etc/ppp/corvantis.pid";

// Results of launchCorvantisClient.
enum LaunchResult : int {
  // The tunnel ran and ended: the link dropped, the user ended it, or pppd ended with a warning-class
  // status. Also when the signal handlers could not be installed (pppd never started).
  LAUNCH_TUNNEL_ENDED = 0,
  // Resolve, login, session parameters without a message, the tunnel connection or request, the
  // appliance's refusal of the tunnel, the pseudo-terminal or fork failed.
  LAUNCH_FAILED = 1,
  LAUNCH_NO_SSL_CONTEXT = 3,
  // pppd cannot be used (permissions), or it ended with a fatal-class status or one above 21.
  LAUNCH_PPPD_FAILED = 4,
  LAUNCH_NO_ROUTES = 5,
  // pppd ended with status 3: it is not setuid-root.
  LAUNCH_PPPD_NOT_SETUID = 6,
  // The appliance refused the session; its text is in the caller's message buffer.
  LAUNCH_SESSION_REFUSED = 7,
  // Endpoint control refused the host, at login or in a recurring check.
  LAUNCH_EPC_REFUSED = 8,
  // The user changed the expired password during the login: nothing more was done (no logout, no
  // summary), gShouldDisconnect is set, and the front end starts over with the new password (the
  // command line ends with status 0 and asks the user to relaunch it).
  LAUNCH_RELAUNCH = 9,
};

// Runs one attempt and returns a LaunchResult. `encryptedPassword` is the password protected with
// protectSecret. `sessionId` is null for a login with user name and password; otherwise the Base64
// text of an existing session's token, and no logout is sent. `messageBuffer` (messageSize bytes)
// receives the appliance's refusal text for LAUNCH_SESSION_REFUSED.
int launchCorvantisClient(const char* user, const char* encryptedPassword, size_t encryptedPasswordLength,
                          const char* domain, const char* server, const char* sessionId, char* messageBuffer,
                          size_t messageSize);

// Resolves the appliance address ("host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal)
// into gSettings.sslvpnIp or gSettings.sslvpnIp6.
[[nodiscard]] bool resolveSslvpn(const char* server);
