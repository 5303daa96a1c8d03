#include "cli/terminal_prompts.h"

#include <poll.h>
#include <pthread.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string_view>

#include "core/base/invoking_user.h"
#include "core/base/printable.h"
#include "core/log/cvlog.h"
#include "core/profiles/password_protection.h"
#include "core/session/cert_fingerprint.h"
#include "core/session/cert_info.h"

namespace {

using terminal_io::LineRead;

// State of the one EchoOff guard, shared with its signal handler: the terminal settings to put back
// and the dispositions it stands in for.
constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kGuardedCount = std::size(kGuardedSignals);
struct termios gSavedTerminal;
struct sigaction gPrevious[kGuardedCount];
bool gReplaced[kGuardedCount];
volatile sig_atomic_t gGuardActive = 0;
volatile sig_atomic_t gInterruptSignal = 0;

// Runs in the middle of a read: only async-signal-safe calls.
void restoreTerminalOnSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  gInterruptSignal = signal;
  for (size_t i = 0; i < kGuardedCount; ++i) {
    if (kGuardedSignals[i] != signal) continue;
    const struct sigaction& previous = gPrevious[i];
    if (previous.sa_handler == SIG_DFL) {
      // The user's Enter never came: the shell's prompt must not start behind ours.
      (void)!write(STDOUT_FILENO, "\n", 1);
      // The signal is blocked while this handler runs; raised again under the default action, it
      // ends the process as soon as the handler returns.
      sigaction(signal, &previous, nullptr);
      raise(signal);
    } else if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal);
    }
  }
  errno = savedErrno;
}

enum class InputByte { Byte, End, Interrupted };

// Waits, while an EchoOff guard is active, until standard input can be read or a guarded signal has
// cancelled the question. The guarded signals stay blocked from the test of the flag until ppoll
// unblocks them for the wait itself, so a signal cannot land between the two and leave the question
// waiting for the Enter key. True when the question was cancelled.
bool cancelledWhileWaiting() {
  sigset_t guarded, previous;
  sigemptyset(&guarded);
  for (int s : kGuardedSignals) sigaddset(&guarded, s);
  pthread_sigmask(SIG_BLOCK, &guarded, &previous);
  while (!gInterruptSignal) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // Any other result (ready, hung up, failed) is for the read to report.
    if (ppoll(&input, 1, nullptr, &previous) >= 0 || errno != EINTR) break;
  }
  const bool cancelled = gInterruptSignal != 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return cancelled;
}

// One byte of standard input, read from the descriptor rather than through stdio: stdio's buffer
// would keep the rest of a secret answer unwiped, and bytes waiting there could not be seen by the
// wait above.
InputByte readInputByte(char& c) {
  for (;;) {
    if (gGuardActive && cancelledWhileWaiting()) return InputByte::Interrupted;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return InputByte::Byte;
    // A signal that did not concern us; one that did is seen by the test above.
    if (n < 0 && errno == EINTR) continue;
    return InputByte::End;
  }
}

void showHeadingOnce() {
  static bool shown = false;
  if (shown) return;
  shown = true;
  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "User Access Authentication");
}

}  // namespace

EchoOff::EchoOff() {
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &gSavedTerminal) == 0) {
    gInterruptSignal = 0;
    struct sigaction guard{};
    guard.sa_sigaction = restoreTerminalOnSignal;
    // No SA_RESTART: the read that waits for the answer must end when the signal has been handled.
    guard.sa_flags = SA_SIGINFO;
    sigemptyset(&guard.sa_mask);
    for (int s : kGuardedSignals) sigaddset(&guard.sa_mask, s);
    for (size_t i = 0; i < kGuardedCount; ++i) {
      struct sigaction current;
      gReplaced[i] = sigaction(kGuardedSignals[i], nullptr, &current) == 0 &&
                     current.sa_handler != SIG_IGN &&
                     sigaction(kGuardedSignals[i], &guard, &gPrevious[i]) == 0;
    }
    guarded_ = true;
    gGuardActive = 1;
  }
  changed_ = setTerminalEcho(false);
}

EchoOff::~EchoOff() {
  if (changed_) setTerminalEcho(true);
  if (!guarded_) return;
  gGuardActive = 0;
  for (size_t i = 0; i < kGuardedCount; ++i)
    if (gReplaced[i]) sigaction(kGuardedSignals[i], &gPrevious[i], nullptr);
}

namespace terminal_io {

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\n\r") == std::string_view::npos; }

LineRead readLine(SecretBuffer& line) {
  line.clear();
  bool any = false;
  for (;;) {
    char c;
    const InputByte got = readInputByte(c);
    if (got == InputByte::Interrupted) return LineRead::Interrupted;
    if (got == InputByte::End) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  return any ? LineRead::Line : LineRead::End;
}

void prompt(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

bool noAnswer(LineRead how, const char* what) {
  putchar('\n');
  if (how == LineRead::Interrupted) {
    fflush(stdout);
    CVLOG(CVLOG_NOTICE, CVLOG_GENERAL, "%s:the %s prompt was interrupted", __func__, what);
  } else {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "End of input at the %s prompt; exiting.", what);
  }
  return false;
}

}  // namespace terminal_io

namespace {

using terminal_io::isBlank;
using terminal_io::prompt;
using terminal_io::readLine;

bool askText(const char* text, const char* what, bool withHeading, std::string& value) {
  while (isBlank(value)) {
    if (withHeading) showHeadingOnce();
    prompt(text);
    SecretBuffer line;
    if (LineRead got = readLine(line); got != LineRead::Line) return terminal_io::noAnswer(got, what);
    value.assign(line.view());
  }
  return true;
}

bool askPassword(SecretBuffer& encryptedPassword) {
  while (encryptedPassword.empty()) {
    showHeadingOnce();
    prompt("Password: ");
    SecretBuffer line;
    LineRead got;
    {
      EchoOff noEcho;
      got = readLine(line);
    }
    if (got != LineRead::Line) return terminal_io::noAnswer(got, "password");
    putchar('\n');  // the user's Enter was not echoed
    fflush(stdout);
    if (isBlank(line.view())) continue;
    if (std::optional<SecretBuffer> protectedForm = protectSecret(line.view())) {
      encryptedPassword = std::move(*protectedForm);
      CVLOG(CVLOG_TRACE, CVLOG_AUTH, "%s:%d:*encryptedPwdLen = %zd", __func__, __LINE__,
            static_cast<ssize_t>(encryptedPassword.size()));
    } else {
      cvlogUser(CVLOG_ERROR, CVLOG_AUTH, "The password could not be protected; please enter it again.");
    }
  }
  return true;
}

struct FieldLayout {
  const char* indent;
  bool blankLineAfter;
};
constexpr FieldLayout kValue{"         ", false};
constexpr FieldLayout kLastValue{"         ", true};

void printField(const char* label, const char* value, FieldLayout layout = kValue) {
  puts(label);
  printf("%s%s\n%s", layout.indent, printable(value).c_str(), layout.blankLineAfter ? "\n" : "");
}

void printCertificateDetail(const CertInfo& info) {
  puts("  Certificate Detail: ");
  puts("  Issued To: ");
  printField("     Common Name (CN):", info.subjectCN);
  printField("     Organization (O):", info.subjectO);
  printField("     Organizational Unit (OU):", info.subjectOU);
  printField("     Serial Number:", info.serialNumber, kLastValue);
  puts("  Issued By: ");
  printField("     Common Name (CN):", info.issuerCN);
  printField("     Organization (O):", info.issuerO);
  printField("     Organizational Unit (OU):", info.issuerOU, kLastValue);
  puts("  Validity Period: ");
  printField("     Issued On:", info.notBefore);
  printField("     Expires On:", info.notAfter, kLastValue);
  printField("  Fingerprints: ", info.fingerprint, {"     ", true});
}

}  // namespace

bool setTerminalEcho(bool on) {
  if (!isatty(STDIN_FILENO)) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "stdin is not tty terminal");
    return false;
  }
  struct termios settings;
  if (tcgetattr(STDIN_FILENO, &settings) != 0) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "can't get terminal setting");
    return false;
  }
  if (on)
    settings.c_lflag |= ECHO;
  else
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "fail to set terminal echoing");
    return false;
  }
  return true;
}

bool promptForCredentials(std::string& server, std::string& user, SecretBuffer& encryptedPassword,
                          std::string& domain) {
  return askText("SSL VPN Server: ", "server", false, server) && askText("User: ", "user", true, user) &&
         askPassword(encryptedPassword) && askText("Domain: ", "domain", true, domain);
}

bool confirmServerCertificate(const CertInfo* info, const char* warning, const char* sha256) {
  printf("There is a problem with the site's security certificate. \nWarning: %s\n",
         printable(warning).c_str());
  if (sha256 && *sha256) printf("SHA-256 fingerprint: %s\n", printable(sha256).c_str());
  for (;;) {
    prompt("Do you want to proceed? (Y:Yes, N:No, V:View Certificate)");
    SecretBuffer line;
    const LineRead got = terminal_io::readLine(line);
    putchar('\n');
    if (got != LineRead::Line) {
      // Nobody is there to answer: an unconfirmed certificate is not trusted.
      CVLOG(CVLOG_NOTICE, CVLOG_GENERAL, "%s:end of input, certificate not trusted", __func__);
      fflush(stdout);
      return false;
    }
    // Only the first character of the line counts.
    switch (line.empty() ? '\n' : line.view()[0]) {
      case 'Y':
      case 'y':
        return true;
      // Enter alone is no answer to trust on: whoever presses it without reading must not hand the
      // password to an impostor.
      case '\n':
      case 'N':
      case 'n':
        return false;
      case 'V':
      case 'v':
        if (info) printCertificateDetail(*info);
        break;
      default:
        break;
    }
  }
}

void showTrustOption(const char* sha256) {
  const std::optional<Sha256Fingerprint> fingerprint = parseFingerprint(sha256 ? sha256 : "");
  if (!fingerprint) return;
  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL,
            "The server's certificate has the SHA-256 fingerprint\n    %s\n"
            "If that is the fingerprint your administrator gave you, run corvantis again with the option\n"
            "    --%s=%s",
            fingerprintText(*fingerprint).c_str(), kTrustSha256Option, fingerprintHex(*fingerprint).c_str());
}

void openRemediationPage(const char* server) {
  (void)terminal_internal::launchRemediationPage(server, terminal_internal::kRemediationBrowsers);
}

namespace terminal_internal {

pid_t launchRemediationPage(const char* server, std::span<const char* const> browsers) {
  char url[512];
  snprintf(url, sizeof url, "https://%s/cgi-bin/geoBotCaptcha?target=cv", server ? server : "");
  // A browser started as root would give the appliance's page root's rights on this host.
  if (!mayStartProgramsForUser()) {
    cvlogUser(CVLOG_ERROR, CVLOG_AUTH, "Please open following link on browser to authenticate yourself \"%s\"",
              url);
    return -1;
  }
  fflush(nullptr);  // the child must not write our buffered output a second time
  pid_t pid = fork();
  if (pid != 0) return pid;

  // The child: the invoking user's identity and desktop session, no shell, the address is one
  // argument whatever the server text holds. It ends with _exit so that the client's exit handling
  // runs only in the client.
  if (!enterUserDesktopChild()) _exit(0);
  for (const char* browser : browsers) {
    if (access(browser, X_OK) != 0) continue;
    char* const argv[] = {const_cast<char*>(browser), url, nullptr};
    execv(browser, argv);
    break;
  }
  CVLOG(CVLOG_ERROR, CVLOG_AUTH, "Please open following link on browser to authenticate yourself \"%s\"", url);
  _exit(0);
}

}  // namespace terminal_internal
