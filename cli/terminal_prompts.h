// Questions asked on the terminal: the credentials before the first connection, the certificate
// confirmation, and the browser hand-off for a blocked login.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "core/base/secret_buffer.h"

struct CertInfo;

// Sets or clears echo on standard input. Reports why when it cannot (not a terminal, settings not
// readable or not applied) and answers false; the prompt goes on either way.
bool setTerminalEcho(bool on);

// Echo off for one secret answer; restored on every way out of the scope. While it is off, SIGINT,
// SIGTERM, SIGHUP and SIGQUIT first put the terminal back as it was and then take their usual course:
// the default action ends the process (with echo on, whichever shell started it); a handler that
// was installed before runs, and the read that was waiting ends as LineRead::Interrupted. Signals
// that were ignored stay ignored. One guard at a time.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool changed_;
  bool guarded_ = false;
};

// Reading answers, shared by every terminal question.
namespace terminal_io {

enum class LineRead {
  Line,         // a line (a last line without a line end is taken whole)
  End,          // end of input before anything was read
  Interrupted,  // a signal cancelled the question (see EchoOff)
};

// One line of standard input without its line end, read byte by byte from the descriptor (not
// through stdio's buffer) into a buffer that is wiped as it grows, so that no part of a secret answer
// is left behind in freed memory.
[[nodiscard]] LineRead readLine(SecretBuffer& line);
// Writes a question without a line end and flushes it.
void prompt(const char* text);
// True when `text` is empty or only blanks, tabs, line feeds and carriage returns.
[[nodiscard]] bool isBlank(std::string_view text);
// A question that got no answer: tells the user why (end of input at the `what` prompt, or a
// signal) and gives false, so that no prompt asks again forever on a closed input.
bool noAnswer(LineRead how, const char* what);

}  // namespace terminal_io

// Asks, in this order, for every value that is missing or blank: server, user name, password (read
// without echo and protected at once), domain. False when standard input ended before all were
// given; the user has been told.
[[nodiscard]] bool promptForCredentials(std::string& server, std::string& user, SecretBuffer& encryptedPassword,
                                        std::string& domain);

// The user's decision on a certificate the check did not accept: true trusts it this time. Only
// "Y" or "y" trusts it; Enter alone and end of input count as "no". `sha256`, when given and not
// empty, is shown with the question.
bool confirmServerCertificate(const CertInfo* info, const char* warning, const char* sha256 = nullptr);

// Tells the user how to trust the certificate with this SHA-256 fingerprint ("AB:CD:...") in a
// later run: the option and its value, ready to be typed.
void showTrustOption(const char* sha256);

// The option that trusts a certificate by its SHA-256 fingerprint for one run.
inline constexpr const char* kTrustSha256Option = "trust-sha256";

// Shows the appliance's geo-IP/botnet page in a browser started in the background.
void openRemediationPage(const char* server);

namespace terminal_internal {
// Browsers tried in order by openRemediationPage.
inline constexpr const char* kRemediationBrowsers[] = {"/usr/bin/xdg-open", "/usr/bin/firefox"};

// Forks a child that takes the invoking user's identity and desktop session (under sudo or pkexec)
// and starts the first executable of `browsers` with the page address as its only argument; the
// child's pid (-1 when fork failed). Run as root on its own account it starts nothing, prints the
// address instead and answers -1.
pid_t launchRemediationPage(const char* server, std::span<const char* const> browsers);
}  // namespace terminal_internal
