// The command-line program's answers to the core's questions: asked on the terminal.
#pragma once

#include "core/base/front_end.h"

class TerminalFrontEnd final : public FrontEnd {
 public:
  int confirmCertificate(const CertInfo& info, const char* warning) override;
  void openRemediationPage(const char* server) override;
};
