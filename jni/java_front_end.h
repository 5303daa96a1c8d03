// The library's answers to the core's questions: asked of the Java GUI through its callbacks.
// Messages go to standard output, as the base front end writes them.
#pragma once

#include <string>
#include <string_view>

#include "core/base/front_end.h"

class JavaFrontEnd final : public FrontEnd {
 public:
  int confirmCertificate(const CertInfo& info, const char* warning) override;
  bool askSecret(Question q, const char* message, SecretBuffer& answer) override;
  bool acceptDeviceRegistration(const char* statement) override;
  void openRemediationPage(const char* server) override;
  void notifyAuthFailure(const char* message) override;
};

// The one instance, registered by JNI_OnLoad.
JavaFrontEnd& javaFrontEnd();

// The library's own lines go where the core's messages go: standard output, flushed.
inline void say(std::string_view text) { frontEnd().showMessage(text); }
inline void sayLine(std::string_view text) { say(std::string(text) + "\n"); }
