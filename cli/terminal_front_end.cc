#include "cli/terminal_front_end.h"

#include "cli/login_prompts.h"
#include "cli/terminal_prompts.h"

// The terminal offers only "trust this time" or "do not trust"; permanent trust is the GUI's.
int TerminalFrontEnd::confirmCertificate(const CertInfo& info, const char* warning) {
  return confirmServerCertificate(&info, warning) ? 1 : 0;
}

int TerminalFrontEnd::confirmCertificateWithFingerprint(const CertInfo& info, const char* warning,
                                                        const char* sha256) {
  return confirmServerCertificate(&info, warning, sha256) ? 1 : 0;
}

void TerminalFrontEnd::notifyCertificateRefused(const char* sha256) { showTrustOption(sha256); }

void TerminalFrontEnd::openRemediationPage(const char* server) { ::openRemediationPage(server); }

bool TerminalFrontEnd::askSecret(Question q, const char* message, SecretBuffer& answer) {
  switch (q) {
    case Question::OneTimePassword:
      return promptForOneTimePassword(message, answer);
    case Question::RsaNewPin:
      return promptForNewPin(message, answer);
    case Question::RsaSystemPin:
      return promptForSystemPinReply(message, answer);
    case Question::RsaNextToken:
      return promptForNextToken(message, answer);
    case Question::Challenge:
      return promptForChallengeReply(message, answer);
  }
  return false;
}

bool TerminalFrontEnd::acceptDeviceRegistration(const char* statement) { return promptForDeviceStatement(statement); }

// The terminal asks as the user it runs for; the account needs no showing.
bool TerminalFrontEnd::offerPasswordChange(const char* /*user*/, const char* /*domain*/, const PasswordChange& change) {
  return promptForPasswordChange(change);
}
