// Certificates made at test time: one test CA per test process and server certificates signed by
// it (or not), written as PEM files into a private directory, for the test appliance and for tests
// that judge certificates directly.
//
//   const cvtest::TestPki& pki = cvtest::TestPki::instance();
//   pki.cert(cvtest::CertKind::Expired).x509()        // an X509 reference for a direct check
//   pki.issue({.subject = "/CN=vpn.example.com/emailAddress=a@b.c"}, "email")  // a custom one
//   cvtest::HomeDir home; cvtest::trustTestCa();       // the client's bundle now trusts the test CA
#pragma once

#include <memory>
#include <string>

#include "core/base/ossl_ptr.h"
#include "tests/support/temp_dir.h"

namespace cvtest {

// One certificate with its private key. Keys are EC P-256 (fast to make in every test process).
struct TestCert {
  std::string certPath;  // PEM certificate file
  std::string keyPath;   // PEM private key file (unencrypted)
  std::string pem;       // the certificate's PEM text
  X509Ptr cert;
  EvpPkeyPtr key;

  // A new reference to the certificate (the caller owns it).
  [[nodiscard]] X509Ptr x509() const;
  [[nodiscard]] EvpPkeyPtr privateKey() const;
};

// The ready-made server certificates. All but SelfSigned are issued by the test CA.
enum class CertKind {
  Localhost,       // CN=localhost: matches every loopback destination "localhost[:port]"
  WrongName,       // CN=wrong.example.test
  Wildcard,        // CN=*.example.test
  DoubleWildcard,  // CN=*.*.example.test
  Expired,         // CN=localhost, expired a day ago
  SelfSigned,      // CN=localhost, signed by its own key
};

struct CertSpec {
  // One-line form: "/C=US/O=Example/CN=vpn.example.com/emailAddress=admin@example.com".
  std::string subject{};
  int notBeforeDays = -1;  // relative to now
  int notAfterDays = 365;
  bool selfSigned = false;
  bool isCa = false;
  // The subjectAltName extension in OpenSSL's configuration form ("DNS:vpn.example.com,IP:127.0.0.1");
  // none when empty.
  std::string subjectAltName{};
};

class TestPki {
 public:
  // Made on first use, once per test process; the files live in a private temporary directory
  // until the process ends.
  static TestPki& instance();

  [[nodiscard]] const TestCert& ca() const { return ca_; }
  [[nodiscard]] const TestCert& cert(CertKind kind) const;
  // A new certificate per `spec`, issued by the test CA unless spec.selfSigned; its files are named
  // after `stem` (stem.crt, stem.key) in dir().
  [[nodiscard]] TestCert issue(const CertSpec& spec, const std::string& stem) const;
  [[nodiscard]] const std::string& dir() const { return dir_.path(); }

 private:
  TestPki();

  TempDir dir_;
  TestCert ca_;
  TestCert kinds_[6];
};

// Points HOME at a fresh temporary directory for the lifetime of the object (the client's CA
// bundle, profiles and log live under HOME) and restores the previous value afterwards.
class HomeDir : public TempDir {
 public:
  HomeDir();
  ~HomeDir();

 private:
  std::string saved_;
  bool hadHome_ = false;
};

// Adds the test CA to the client's per-user CA bundle under $HOME (creating the bundle first the way
// the client does), so connections to the test appliance verify with X509_V_OK.
void trustTestCa();

}  // namespace cvtest
