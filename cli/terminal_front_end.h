// The command-line program's answers to the core's questions: asked on the terminal.
#pragma once

#include "core/base/front_end.h"

class TerminalFrontEnd final : public FrontEnd {
 public:
  int confirmCertificate(const CertInfo& info, const char* warning) override;
  bool askSecret(Question q, const char* message, SecretBuffer& answer) override;
  bool acceptDeviceRegistration(const char* statement) override;
  bool offerPasswordChange(SSL_CTX* ctx, const char* server, const char* user, const char* domain) override;
  void openRemediationPage(const char* server) override;
};
