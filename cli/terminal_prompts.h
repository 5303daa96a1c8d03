// Questions asked on the terminal: the credentials before the first connection, the certificate
// confirmation, and the browser hand-off for a blocked login.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "core/base/secret_buffer.h"

struct CertInfo;

// Sets or clears echo on standard input. Reports why when it cannot (not a terminal, settings not
// readable or not applied) and answers false; the prompt goes on either way.
bool setTerminalEcho(bool on);

// Echo off for one secret answer; restored on every way out of the scope.
class EchoOff {
 public:
  EchoOff() : changed_(setTerminalEcho(false)) {}
  ~EchoOff() {
    if (changed_) setTerminalEcho(true);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool changed_;
};

// Asks, in this order, for every value that is missing or blank: server, user name, password (read
// without echo and protected at once), domain. False when standard input ended before all were
// given; the user has been told.
[[nodiscard]] bool promptForCredentials(std::string& server, std::string& user, SecretBuffer& encryptedPassword,
                                        std::string& domain);

// The user's decision on a certificate the check did not accept: true trusts it this time. End of
// input counts as "no".
bool confirmServerCertificate(const CertInfo* info, const char* warning);

// Shows the appliance's geo-IP/botnet page in a browser started in the background.
void openRemediationPage(const char* server);

namespace terminal_internal {
// Browsers tried in order by openRemediationPage.
inline constexpr const char* kRemediationBrowsers[] = {"/usr/bin/xdg-open", "/usr/bin/firefox"};

// Forks a child that starts the first executable of `browsers` with the page address as its only
// argument; the child's pid (-1 when fork failed).
pid_t launchRemediationPage(const char* server, std::span<const char* const> browsers);

// `text` with terminal control characters replaced, for showing data that came from the network.
std::string printable(const char* text);
}  // namespace terminal_internal
