/*
 * Answers the core's front-end questions by passing each one to a JNI callback into the Java GUI
 * and turning the integer reply into the result the core expects. Progress lines go through
 * showMessage. One function-local instance serves every caller.
 */
#include "jni/java_front_end.h"

#include <string>

#include "core/session/cert_info.h"
#include "jni/gui_callbacks.h"

int JavaFrontEnd::confirmCertificate(const CertInfo& info, const char* warning) {
  int choice = 0;
  // The CertInfo is passed by address together with its size in bytes, so the callback receives
  // the raw structure.
  if (!jni_sslvpn_getcertverify_confirm(warning, &choice, &info, static_cast<int>(sizeof info))) {
    showMessage("failed to get reply from java\n");
    // A failed callback returns 3 without logging a trust decision.
    return 3;
  }
  // A choice of 0 or less gives "Not Trust", 2 gives "Always Trust", and any other positive value
  // (1, 3, …) gives "Trust". Only the log text comes from this mapping: the raw choice is returned
  // unchanged.
  const char* decision = choice <= 0 ? "Not Trust" : choice == 2 ? "Always Trust" : "Trust";
  showMessage(std::string("User choose to '") + decision + "' certificate\n");
  return choice;
}

bool JavaFrontEnd::askSecret(Question q, const char* message, SecretBuffer& answer) {
  GuiPrompt prompt = GuiPrompt::Password;  // the one-time password and a challenge's reply
  switch (q) {
    case Question::RsaNewPin:
      prompt = GuiPrompt::RsaNewPin;
      break;
    case Question::RsaSystemPin:
      prompt = GuiPrompt::RsaSystemPin;
      break;
    case Question::RsaNextToken:
      prompt = GuiPrompt::RsaNextToken;
      break;
    case Question::OneTimePassword:
    case Question::Challenge:
      break;
  }
  // Only a reply code of exactly 1 counts as answered. Every other code gives false.
  return askGuiForText(prompt, message, answer) == 1;
}

bool JavaFrontEnd::acceptDeviceRegistration(const char* statement) {
  // Only a result of 1 accepts the statement.
  return jni_sslvpn_get_pda_disclaimer_result(statement) == 1;
}

void JavaFrontEnd::openRemediationPage(const char* server) { (void)jni_sslvpn_launch_remediation_url(server); }

// The message is text from the appliance or the core, never a format.
void JavaFrontEnd::notifyAuthFailure(const char* message) {
  jni_sslvpn_notify_authentication_failure("%s", message ? message : "");
}

JavaFrontEnd& javaFrontEnd() {
  // Built on the first call, and only once, even if several threads make that first call at the
  // same time.
  static JavaFrontEnd instance;
  return instance;
}
