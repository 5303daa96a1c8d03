// The command-line program's answers to the core's questions: asked on the terminal.
#pragma once

#include "core/base/front_end.h"

// The command line's wording of the connected line, which tells the user how to end the connection.
inline constexpr const char* kCliConnectedMessage =
    "Corvantis connected successfully. Type \"Ctrl-c\" to disconnect...";

// Messages go to the standard streams as the base front end writes them.
class TerminalFrontEnd final : public FrontEnd {
 public:
  [[nodiscard]] const char* connectedMessage() const override { return kCliConnectedMessage; }
  int confirmCertificate(const CertInfo& info, const char* warning) override;
  int confirmCertificateWithFingerprint(const CertInfo& info, const char* warning, const char* sha256) override;
  void notifyCertificateRefused(const char* sha256) override;
  bool askSecret(Question q, const char* message, SecretBuffer& answer) override;
  bool acceptDeviceRegistration(const char* statement) override;
  bool offerPasswordChange(const char* user, const char* domain, const PasswordChange& change) override;
  void openRemediationPage(const char* server) override;
};
