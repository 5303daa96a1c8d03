// The seam between the core and whoever talks to the user: the terminal (cli/) or the Java GUI
// (jni/). The core asks its questions and reports its notices only through this interface; each
// deliverable registers its implementation at start-up. The base class answers every question with
// "no answer", so a process without a front end (the hook runs) never blocks on a question.
#pragma once

#include <openssl/ssl.h>

class SecretBuffer;
struct CertInfo;

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // An untrusted server certificate: 1 trust this time, 2 always trust this destination with this
  // certificate, 0 or less do not trust, 3 no answer could be obtained.
  virtual int confirmCertificate(const CertInfo& /*info*/, const char* /*warning*/) { return 3; }

  // The questions a login may ask: one-time password, RSA PIN and token exchanges, challenges.
  enum class Question { OneTimePassword, RsaNewPin, RsaSystemPin, RsaNextToken, Challenge };
  // Fills `answer`; false when no answer could be obtained.
  virtual bool askSecret(Question /*q*/, const char* /*message*/, SecretBuffer& /*answer*/) { return false; }

  // The appliance's device-registration statement: true accepts.
  virtual bool acceptDeviceRegistration(const char* /*statement*/) { return false; }

  // The appliance allows the user to change an expiring password: true when it was changed.
  virtual bool offerPasswordChange(SSL_CTX* /*ctx*/, const char* /*server*/, const char* /*user*/,
                                   const char* /*domain*/) {
    return false;
  }

  // A login was blocked for geo-IP or botnet reasons: show the appliance's page to the user.
  virtual void openRemediationPage(const char* /*server*/) {}

  // Notices.
  virtual void notifyAuthFailure(const char* /*message*/) {}
};

// The registered front end, or the silent base one when none is registered.
FrontEnd& frontEnd();
// Registers `fe` (not owned; it must outlive its use). Null restores the silent one.
void setFrontEnd(FrontEnd* fe);
