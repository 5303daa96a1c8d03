#include "cli/terminal_prompts.h"

#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "core/log/cvlog.h"
#include "core/profiles/password_protection.h"
#include "core/session/cert_info.h"

namespace {

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\n\r") == std::string_view::npos; }

// One line of standard input without its line end, read byte by byte into a buffer that is wiped
// as it grows, so that no part of a secret answer is left behind in freed memory. False at end of
// input when nothing was read. A last line without a line end is taken whole.
bool readLine(SecretBuffer& line) {
  line.clear();
  bool any = false;
  for (int c; (c = getchar()) != EOF;) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  return any;
}

void prompt(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

void showHeadingOnce() {
  static bool shown = false;
  if (shown) return;
  shown = true;
  cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "User Access Authentication");
}

// A closed standard input would otherwise make every prompt ask again forever.
bool endOfInput(const char* what) {
  putchar('\n');
  cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "End of input at the %s prompt; exiting.", what);
  return false;
}

bool askText(const char* text, const char* what, bool withHeading, std::string& value) {
  while (isBlank(value)) {
    if (withHeading) showHeadingOnce();
    prompt(text);
    SecretBuffer line;
    if (!readLine(line)) return endOfInput(what);
    value.assign(line.view());
  }
  return true;
}

bool askPassword(SecretBuffer& encryptedPassword) {
  while (encryptedPassword.empty()) {
    showHeadingOnce();
    prompt("Password: ");
    SecretBuffer line;
    bool got;
    {
      EchoOff noEcho;
      got = readLine(line);
    }
    putchar('\n');  // the user's Enter was not echoed
    fflush(stdout);
    if (!got) return endOfInput("password");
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
  printf("%s%s\n%s", layout.indent, terminal_internal::printable(value).c_str(), layout.blankLineAfter ? "\n" : "");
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

bool confirmServerCertificate(const CertInfo* info, const char* warning) {
  printf("There is a problem with the site's security certificate. \nWarning: %s\n",
         terminal_internal::printable(warning).c_str());
  for (;;) {
    prompt("Do you want to proceed? (Y:Yes, N:No, V:View Certificate)");
    int answer = getchar();
    putchar('\n');
    if (answer == EOF) {
      // Nobody is there to answer: an unconfirmed certificate is not trusted.
      CVLOG(CVLOG_NOTICE, CVLOG_GENERAL, "%s:end of input, certificate not trusted", __func__);
      fflush(stdout);
      return false;
    }
    if (answer != '\n') {
      for (int c = answer; c != '\n' && c != EOF;) c = getchar();
    }
    switch (answer) {
      case 'Y':
      case 'y':
      case '\n':
        return true;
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

void openRemediationPage(const char* server) {
  (void)terminal_internal::launchRemediationPage(server, terminal_internal::kRemediationBrowsers);
}

namespace terminal_internal {

pid_t launchRemediationPage(const char* server, std::span<const char* const> browsers) {
  char url[512];
  snprintf(url, sizeof url, "https://%s/cgi-bin/geoBotCaptcha?target=cv", server ? server : "");
  fflush(nullptr);  // the child must not write our buffered output a second time
  pid_t pid = fork();
  if (pid != 0) return pid;

  // The child: no shell, the address is one argument whatever the server text holds. It ends with
  // _exit so that the client's exit handling runs only in the client.
  for (const char* browser : browsers) {
    if (access(browser, X_OK) != 0) continue;
    char* const argv[] = {const_cast<char*>(browser), url, nullptr};
    execv(browser, argv);
    break;
  }
  CVLOG(CVLOG_ERROR, CVLOG_AUTH, "Please open following link on browser to authenticate yourself \"%s\"", url);
  _exit(0);
}

std::string printable(const char* text) {
  std::string out;
  if (!text) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // C0 controls, DEL and the UTF-8 forms of the C1 controls (U+0080..U+009F) can all drive a
    // terminal; a certificate's names come from whoever made the certificate.
    if (*p < 0x20 || *p == 0x7f) {
      out += '?';
    } else if (*p == 0xc2 && p[1] >= 0x80 && p[1] <= 0x9f) {
      out += '?';
      ++p;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

}  // namespace terminal_internal
