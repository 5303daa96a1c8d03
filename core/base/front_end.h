// The seam between the core and whoever talks to the user: the terminal (cli/) or the Java GUI
// (jni/). The core says everything it tells the user and asks everything it needs to know only
// through this interface; each deliverable registers its implementation at start-up.
//
// The base class is what a process without a front end of its own gets (the pppd hook runs): its
// messages go to the standard streams, as every process of the system prints them, and every
// question gets "no answer", so such a process never blocks on one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

class SecretBuffer;
struct CertInfo;

// The closing line of the connection summary when the front end has no wording of its own.
inline constexpr const char* kConnectedMessage = "Corvantis connected successfully.";

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // --- What the core tells the user. `text` is the whole message, line ends included.
  // A message (standard output, flushed).
  virtual void showMessage(std::string_view text);
  // A message about the process itself rather than the connection (standard error, flushed): the
  // single-instance lock's failures, OpenSSL's own reports.
  virtual void showError(std::string_view text);
  // The closing line of the connection summary once the tunnel is up.
  [[nodiscard]] virtual const char* connectedMessage() const { return kConnectedMessage; }

  // --- What the core asks.
  // An untrusted server certificate: 1 trust this time, 2 always trust this destination with this
  // certificate, 0 or less do not trust, 3 no answer could be obtained.
  virtual int confirmCertificate(const CertInfo& /*info*/, const char* /*warning*/) { return 3; }
  // The same question with the certificate's SHA-256 fingerprint ("AB:CD:...", empty when unknown),
  // which the core asks; front ends that show the fingerprint override this one.
  virtual int confirmCertificateWithFingerprint(const CertInfo& info, const char* warning, const char* /*sha256*/) {
    return confirmCertificate(info, warning);
  }
  // The user declined a certificate at that question; `sha256` is its fingerprint, for a front end
  // that can tell how to trust exactly that certificate another time.
  virtual void notifyCertificateRefused(const char* /*sha256*/) {}

  // The questions a login may ask: one-time password, RSA PIN and token exchanges, challenges.
  enum class Question { OneTimePassword, RsaNewPin, RsaSystemPin, RsaNextToken, Challenge };
  // Fills `answer`; false when no answer could be obtained.
  virtual bool askSecret(Question /*q*/, const char* /*message*/, SecretBuffer& /*answer*/) { return false; }

  // The appliance's device-registration statement: true accepts.
  virtual bool acceptDeviceRegistration(const char* /*statement*/) { return false; }

  // The appliance lets the user change an expiring password. The core runs the exchange; the front
  // end only asks. `change` sends the current and the desired password to the appliance and answers
  // 0 when the password was changed, with the appliance's (or the client's) message in `message`
  // either way. The front end decides whether to offer it, collects the passwords, calls `change`
  // (again after a failure, if it likes) and shows the outcome. True when the password was changed.
  using PasswordChange =
      std::function<int(const SecretBuffer& current, const SecretBuffer& desired, std::string& message)>;
  virtual bool offerPasswordChange(const char* /*user*/, const char* /*domain*/, const PasswordChange& /*change*/) {
    return false;
  }

  // A login was blocked for geo-IP or botnet reasons: show the appliance's page to the user.
  virtual void openRemediationPage(const char* /*server*/) {}

  // --- Notices.
  virtual void notifyAuthFailure(const char* /*message*/) {}
};

// The registered front end, or the base one when none is registered.
FrontEnd& frontEnd();
// Registers `fe` (not owned; it must outlive its use). Null restores the base one.
void setFrontEnd(FrontEnd* fe);
