/*
 * Tests certificate handling for the TLS session: SHA-256 fingerprint text and parsing, filling
 * the fixed-layout CertInfo record a GUI reads, host-name matching against a peer certificate, the
 * front-end confirmation callback, and ValidateServerCertificate over real handshakes with a test
 * appliance. Unit cases build certificates in-process with OpenSSL, all signed by one shared P-256
 * key, and compute expected fingerprints here independently. The ServerCertificate fixture models
 * one connection attempt: gAcceptedServerCertPEM holds the certificate pinned during the attempt
 * and gServerCertAccepted drops to 0 when the user refuses, and newAttempt resets both;
 * certificates trusted always are saved in the profile store under home_.
 */
#include "core/session/cert_validation.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/front_end.h"
#include "core/base/ossl_ptr.h"
#include "core/client/settings.h"
#include "core/profiles/profile_store.h"
#include "core/session/cert_fingerprint.h"
#include "core/session/tls_channel.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace {

using cert_validation_internal::judgePeerCertificate;

using NameEntries = std::vector<std::pair<const char*, std::string>>;

// Defaults let each test set only the fields it checks; the fixed validity strings give the time
// texts expected in the CertInfo layout test.
struct CertFields {
  NameEntries subject;
  NameEntries issuer = {{"CN", "Unit Test CA"}};
  long serial = 1;
  const char* notBefore = "20240102030405Z";
  const char* notAfter = "20340607080910Z";
  const char* subjectAltName = nullptr;  // e.g. "DNS:vpn.example.com"
};

// The key is generated once and up-referenced on every call, so freeing a returned EvpPkeyPtr
// leaves the static key alive for later certificates.
EvpPkeyPtr testKey() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  EVP_PKEY_up_ref(key);
  return EvpPkeyPtr(key);
}

// Raw UTF8String values, so a test can also build names longer than the usual upper bounds.
void addEntries(X509_NAME* name, const NameEntries& entries) {
  // A length of -1 takes the string length, and location -1 appends, so entries keep the given
  // order, which the concatenated "Org OneOrg Two" case relies on.
  for (const auto& [field, value] : entries) {
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0),
              1)
        << field;
  }
}

// A certificate made in-process, so every field under test is set by the test itself.
X509Ptr makeCert(const CertFields& fields) {
  X509Ptr cert(X509_new());
  // Version value 2 means X.509 v3, which the subjectAltName extension requires.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), fields.serial);
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), fields.notBefore);
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), fields.notAfter);
  addEntries(X509_get_subject_name(cert.get()), fields.subject);
  addEntries(X509_get_issuer_name(cert.get()), fields.issuer);
  if (fields.subjectAltName) {
    // With no config or context, the extension is parsed from text such as "DNS:a,IP:b".
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, fields.subjectAltName);
    EXPECT_NE(ext, nullptr);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EvpPkeyPtr key = testKey();
  X509_set_pubkey(cert.get(), key.get());
  // Signing completes the DER encoding that both fingerprint helpers hash.
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  return cert;
}

// The SHA-1 of the DER encoding, formatted independently of the code under test.
std::string expectedFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  unsigned char md[20];
  EVP_Digest(der, len, md, nullptr, EVP_sha1(), nullptr);
  OPENSSL_free(der);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "SHA1[";
  for (int i = 0; i < 20; ++i) {
    if (i) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out + "]";
}

// The SHA-256 of the DER encoding as "AB:CD:...", formatted independently of the code under test.
std::string expectedSha256(const X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  unsigned char md[32];
  EVP_Digest(der, len, md, nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string out;
  for (unsigned char byte : md) {
    char pair[4];
    // Only the first byte goes without a leading colon, giving 32 pairs in 95 characters.
    snprintf(pair, sizeof pair, out.empty() ? "%02X" : ":%02X", byte);
    out += pair;
  }
  return out;
}

// fingerprintText is the colon form, fingerprintHex the 64 lower-case digits without colons;
// parsing accepts either of those and upper-case digits, and rejects 63 or 65 digits, a non-hex
// letter, an embedded blank and empty text.
TEST(CertFingerprint, TextFormsAndWhatTheCommandLineTakes) {
  X509Ptr cert = makeCert({.subject = {{"CN", "vpn.example.com"}}});
  const std::optional<Sha256Fingerprint> sha256 = certificateSha256(cert.get());
  ASSERT_TRUE(sha256);
  const std::string text = expectedSha256(cert.get());
  EXPECT_EQ(fingerprintText(*sha256), text);
  std::string hex;
  for (char c : text)
    if (c != ':') hex += static_cast<char>(tolower(c));
  EXPECT_EQ(fingerprintHex(*sha256), hex);

  struct Case {
    const char* name;
    std::string in;
    bool ok;
  };
  std::string upperHex = hex;
  for (char& c : upperHex) c = static_cast<char>(toupper(c));
  const Case kCases[] = {
      {"shown form", text, true},
      {"lower-case digits", hex, true},
      {"upper-case digits", upperHex, true},
      {"one digit short", hex.substr(1), false},
      {"one digit more", hex + "0", false},
      {"not a digit", "g" + hex.substr(1), false},
      {"blank inside", hex.substr(0, 10) + " " + hex.substr(10), false},
      {"empty", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<Sha256Fingerprint> parsed = parseFingerprint(c.in);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (parsed) {
      EXPECT_EQ(*parsed, *sha256);
    }
  }
}

// The record as the GUI receives it: raw bytes.
std::string fieldAt(const CertInfo& info, size_t offset, size_t size) {
  // strnlen stops at the field's end, so a field without a terminator is read only up to its size.
  const char* base = reinterpret_cast<const char*>(&info) + offset;
  return std::string(base, strnlen(base, size));
}

// Everything after the string up to the field's end must be zero; the record was filled with 0xAA
// first, so a leftover byte shows up.
bool paddedWithZeros(const CertInfo& info, size_t offset, size_t size) {
  const char* base = reinterpret_cast<const char*>(&info) + offset;
  for (size_t i = strnlen(base, size); i < size; ++i) {
    if (base[i] != 0) return false;
  }
  return true;
}

TEST(FillCertInfo, FieldsAtTheirOffsets) {
  X509Ptr cert = makeCert({.subject = {{"C", "DE"},
                                       {"ST", "Bayern"},
                                       {"O", "Org One"},
                                       {"OU", "Unit"},
                                       {"O", "Org Two"},
                                       {"CN", "vpn.example.com"}},
                           .issuer = {{"C", "US"}, {"O", "Issuer Inc"}, {"CN", "Issuer CA"}, {"OU", "PKI"}},
                           .serial = 0x1A2B3C});
  CertInfo info;
  // Filling with 0xAA first makes any byte the fill leaves untouched detectable.
  memset(&info, 0xAA, sizeof info);
  EXPECT_EQ(fillCertInfo(cert.get(), &info), 1);

  struct Field {
    size_t offset, size;
    std::string want;
  };
  // Ten 256-byte name fields come first, then the serial and the fingerprint at 1024 bytes each,
  // then notAfter before notBefore at 128 bytes each; the issuer has no ST entry, so its field at
  // 1792 is empty.
  const Field fields[] = {
      {0, 256, "vpn.example.com"},
      {256, 256, "DE"},
      {512, 256, "Bayern"},
      {768, 256, "Org OneOrg Two"},  // every entry, in order, no separator
      {1024, 256, "Unit"},
      {1280, 256, "Issuer CA"},
      {1536, 256, "US"},
      {1792, 256, ""},
      {2048, 256, "Issuer Inc"},
      {2304, 256, "PKI"},
      {2560, 1024, "1A2B3C"},
      {3584, 1024, expectedFingerprint(cert.get())},
      {4608, 128, "Jun  7 08:09:10 2034 GMT"},
      {4736, 128, "Jan  2 03:04:05 2024 GMT"},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.offset);
    EXPECT_EQ(fieldAt(info, f.offset, f.size), f.want);
    EXPECT_TRUE(paddedWithZeros(info, f.offset, f.size));
  }
}

TEST(FillCertInfo, SerialNumberTexts) {
  struct Case {
    long serial;
    const char* want;
  };
  // The serial is written as upper-case hex with at least two digits and a leading "-" when
  // negative, so -15 becomes "-0F".
  constexpr Case kCases[] = {{0, "00"}, {0xFF, "FF"}, {0x0102030405060708, "0102030405060708"}, {-15, "-0F"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    X509Ptr cert = makeCert({.subject = {{"CN", "s"}}, .serial = c.serial});
    CertInfo info;
    fillCertInfo(cert.get(), &info);
    EXPECT_STREQ(info.serialNumber, c.want);
  }
}

TEST(FillCertInfo, LongNamesAreCutWithoutSplittingCharacters) {
  std::string eAcute;
  for (int i = 0; i < 200; ++i) eAcute += "\xC3\xA9";  // 400 bytes of two-byte characters
  X509Ptr cert = makeCert({.subject = {{"CN", std::string(300, 'a')},
                                       {"OU", std::string(250, 'x')},
                                       {"OU", std::string(10, 'y')},
                                       {"O", eAcute},
                                       {"O", "z"}}});
  CertInfo info;
  fillCertInfo(cert.get(), &info);
  // A 256-byte field holds at most 255 bytes and the terminator, so the 300-letter CN is cut to
  // 255.
  EXPECT_EQ(std::string(info.subjectCN), std::string(255, 'a'));
  // Entries are appended until the field is full: 250 "x" plus 5 of the 10 "y" fill 255 bytes.
  EXPECT_EQ(std::string(info.subjectOU), std::string(250, 'x') + std::string(5, 'y'));
  // The cut backs off the split character and ends the field: the next entry's start would
  // otherwise be glued to it.
  EXPECT_EQ(std::string(info.subjectO), eAcute.substr(0, 254));
}

// When a validity time cannot be printed the fill returns 0 and leaves that time empty, while the
// name fields are still filled. With a bad start both times are empty; with a bad end the start is
// still written.
TEST(FillCertInfo, UnprintableValidity) {
  X509Ptr badStart = makeCert({.subject = {{"CN", "s"}}});
  ASN1_STRING_set(X509_getm_notBefore(badStart.get()), "garbage", 7);
  CertInfo info;
  EXPECT_EQ(fillCertInfo(badStart.get(), &info), 0);
  EXPECT_STREQ(info.notBefore, "");
  EXPECT_STREQ(info.notAfter, "");
  EXPECT_STREQ(info.subjectCN, "s");

  X509Ptr badEnd = makeCert({.subject = {{"CN", "s"}}});
  ASN1_STRING_set(X509_getm_notAfter(badEnd.get()), "garbage", 7);
  EXPECT_EQ(fillCertInfo(badEnd.get(), &info), 0);
  EXPECT_STREQ(info.notBefore, "Jan  2 03:04:05 2024 GMT");
  EXPECT_STREQ(info.notAfter, "");
}

// The exact warning produced for any name mismatch.
constexpr char kMismatch[] = "hostname for this server does not match hostname in certificate.";

// The chain result is X509_V_OK in every case, so only the name rules decide. The port is dropped
// and case ignored; a wildcard matches one whole leftmost label and not directly above a one-label
// suffix; once alternative names are present the common name is not read; an IP entry matches only
// an address, including a bracketed IPv6 against its expanded form; a common name is compared as
// one whole string.
TEST(PeerIdentity, NameRules) {
  struct Case {
    const char* name;
    NameEntries subject;
    const char* destination;
    long want;
    const char* subjectAltName = nullptr;
  };
  const Case kCases[] = {
      {"common name, port dropped", {{"O", "Example"}, {"CN", "vpn.example.com"}}, "vpn.example.com:443", 1},
      {"common name, no port", {{"CN", "vpn.example.com"}}, "vpn.example.com", 1},
      {"letter case does not count", {{"CN", "VPN.example.com"}}, "vpn.example.com:443", 1},
      {"other host", {{"CN", "vpn.example.com"}}, "vpn2.example.com", 0},
      {"wildcard one level", {{"CN", "*.example.com"}}, "a.example.com", 1},
      {"wildcard with port", {{"CN", "*.example.com"}}, "a.example.com:8443", 1},
      {"wildcard two levels", {{"CN", "*.example.com"}}, "a.b.example.com", 0},
      {"wildcard not the whole label", {{"CN", "vpn*.example.com"}}, "vpn1.example.com", 0},
      {"wildcard above a public suffix", {{"CN", "*.com"}}, "example.com", 0},
      {"another entry after the common name",
       {{"CN", "*.example.com"}, {"emailAddress", "ops@example.com"}},
       "a.example.com",
       1},
      {"the common name is all of it", {{"CN", "localhost,attacker.example"}}, "localhost", 0},
      {"no name at all", {{"O", "vpn.example.com"}}, "vpn.example.com", 0},
      {"CN= inside another value", {{"OU", "CN=vpn.example.com"}, {"CN", "evil.test"}}, "vpn.example.com", 0},
      {"alternative name without a common name", {{"O", "Example"}}, "vpn.example.com", 1, "DNS:vpn.example.com"},
      {"alternative names win over the common name",
       {{"CN", "vpn.example.com"}},
       "vpn.example.com",
       0,
       "DNS:other.example.com"},
      {"second alternative name", {{"CN", "x"}}, "vpn.example.com", 1, "DNS:other.example.com,DNS:vpn.example.com"},
      {"wildcard alternative name", {}, "a.example.com:443", 1, "DNS:*.example.com"},
      {"address as an alternative name", {}, "192.0.2.7:4433", 1, "IP:192.0.2.7"},
      {"other address", {}, "192.0.2.8", 0, "IP:192.0.2.7"},
      {"IPv6 address in brackets", {}, "[2001:db8::7]:4433", 1, "IP:2001:db8:0:0:0:0:0:7"},
      {"bare IPv6 address", {}, "2001:db8::7", 1, "IP:2001:db8::7"},
      {"address named only as a DNS name", {{"CN", "x"}}, "192.0.2.7", 0, "DNS:192.0.2.7"},
      {"address as the common name, no alternative names", {{"CN", "192.0.2.7"}}, "192.0.2.7", 1},
      {"address with alternative names, the common name is not read",
       {{"CN", "192.0.2.7"}},
       "192.0.2.7",
       0,
       "DNS:vpn.example.com"},
      {"name given as an address entry", {{"CN", "x"}}, "vpn.example.com", 0, "IP:192.0.2.7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    X509Ptr cert = makeCert({.subject = c.subject, .subjectAltName = c.subjectAltName});
    CertInfo info{};
    char message[kCertWarningSize] = "";
    EXPECT_EQ(judgePeerCertificate(cert.get(), X509_V_OK, c.destination, &info, message, sizeof message),
              c.want);
    // A match leaves the message empty; any mismatch writes kMismatch, and the fingerprint is
    // filled in either way.
    EXPECT_STREQ(message, c.want == 1 ? "" : kMismatch);
    EXPECT_EQ(std::string(info.fingerprint), expectedFingerprint(cert.get()));
  }
}

// With a failing chain result the return is 0 even though the name matches, the message is
// OpenSSL's text for that error, and CertInfo is still filled.
TEST(PeerIdentity, ChainFailureWinsOverMatchingName) {
  X509Ptr cert = makeCert({.subject = {{"CN", "vpn.example.com"}}});
  for (long result : {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, X509_V_ERR_CERT_HAS_EXPIRED,
                      X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_CERT_SIGNATURE_FAILURE}) {
    SCOPED_TRACE(result);
    CertInfo info{};
    char message[kCertWarningSize] = "";
    EXPECT_EQ(judgePeerCertificate(cert.get(), result, "vpn.example.com", &info, message, sizeof message), 0);
    EXPECT_STREQ(message, X509_verify_cert_error_string(result));
    EXPECT_STREQ(info.subjectCN, "vpn.example.com");
  }
}

TEST(PeerIdentity, MessageBuffer) {
  X509Ptr cert = makeCert({.subject = {{"CN", "vpn.example.com"}}});
  CertInfo info{};
  char small[11];
  // The message is cut to the buffer size minus one: 10 characters of kMismatch plus the
  // terminator.
  EXPECT_EQ(judgePeerCertificate(cert.get(), X509_V_OK, "other", &info, small, sizeof small), 0);
  EXPECT_STREQ(small, std::string(kMismatch, 10).c_str());
  // A zero-size or null message buffer, or a null connection, makes the call return 3 instead of
  // judging.
  EXPECT_EQ(judgePeerCertificate(cert.get(), X509_V_OK, "vpn.example.com", &info, small, 0), 3);
  EXPECT_EQ(judgePeerCertificate(cert.get(), X509_V_OK, "vpn.example.com", &info, nullptr, 640), 3);
  EXPECT_EQ(check_peer_identity(nullptr, "vpn.example.com", &info, nullptr, 640), 3);
}

// A front end that records the question and gives a scripted answer.
class ScriptedFrontEnd : public FrontEnd {
 public:
  explicit ScriptedFrontEnd(int answer) : answer_(answer) { setFrontEnd(this); }
  ~ScriptedFrontEnd() override { setFrontEnd(nullptr); }
  int confirmCertificate(const CertInfo& info, const char* warning) override {
    ++asked;
    subjectCN = info.subjectCN;
    fingerprint = info.fingerprint;
    lastWarning = warning;
    return answer_;
  }
  // Records the SHA-256 text shown, then delegates, so a question counts once in asked whichever
  // form is used.
  int confirmCertificateWithFingerprint(const CertInfo& info, const char* warning, const char* shown) override {
    sha256 = shown;
    return confirmCertificate(info, warning);
  }
  void notifyCertificateRefused(const char* shown) override { refused.emplace_back(shown); }
  int asked = 0;
  std::string subjectCN, fingerprint, lastWarning, sha256;
  std::vector<std::string> refused;

 private:
  int answer_;
};

TEST(CertVerifyConfirm, AsksTheFrontEnd) {
  CertInfo info{};
  strcpy(info.subjectCN, "vpn.example.com");
  char warning[] = "self-signed certificate";
  // With no front end registered the result is 3; otherwise the front end's answer is returned
  // unchanged, including 2 and -1.
  EXPECT_EQ(handle_cert_verify_confirm(&info, warning), 3);  // nobody to ask
  for (int answer : {0, 1, 2, -1}) {
    ScriptedFrontEnd fe(answer);
    EXPECT_EQ(handle_cert_verify_confirm(&info, warning), answer);
    EXPECT_EQ(fe.asked, 1);
    EXPECT_EQ(fe.subjectCN, "vpn.example.com");
    EXPECT_EQ(fe.lastWarning, warning);
  }
}

// Real connections to the test appliance, one certificate per connection, judged as the driver
// would within one connection attempt.
class ServerCertificate : public ::testing::Test {
 protected:
  // Trusting the test CA lets appliance certificates it issued pass chain verification, so only
  // the chosen certificate kind decides the outcome.
  void SetUp() override {
    cvtest::trustTestCa();
    ctx_.reset(sslInit(nullptr));
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    // The pin and the profile store are cleared so no test inherits an accepted or trusted
    // certificate.
    newAttempt();
    freeProfiles();
  }

  // What the driver does at the start of every attempt.
  static void newAttempt() {
    gAcceptedServerCertPEM.reset();
    gServerCertAccepted = 1;
  }

  // A connection whose handshake presented `kind`'s certificate.
  SslConnPtr connect(cvtest::CertKind kind) {
    cvtest::Exchange handshakeOnly;
    handshakeOnly.readRequest = false;
    handshakeOnly.cert = &pki().cert(kind);
    appliance_.add(std::move(handshakeOnly));
    SslConnPtr conn(get_ssl_conn(ctx_.get(), appliance_.destination().c_str()));
    EXPECT_NE(conn, nullptr);
    return conn;
  }

  // Connects and validates against `host` with the appliance's port.
  int validate(cvtest::CertKind kind, const std::string& host, int lenient = 0) {
    SslConnPtr conn = connect(kind);
    std::string destination = appliance_.destination(host);
    return ValidateServerCertificate(conn.get(), destination.data(), lenient);
  }

  static const cvtest::TestPki& pki() { return cvtest::TestPki::instance(); }
  static bool pinned(cvtest::CertKind kind) {
    // True only when a certificate is pinned and it is exactly the one of this kind.
    return gAcceptedServerCertPEM && X509_cmp(gAcceptedServerCertPEM.get(), pki().cert(kind).cert.get()) == 0;
  }
  static std::string fingerprintOf(cvtest::CertKind kind) {
    return expectedFingerprint(pki().cert(kind).cert.get());
  }

  cvtest::HomeDir home_;
  cvtest::TestAppliance appliance_;
  SslCtxPtr ctx_;
};

TEST_F(ServerCertificate, FirstCertificateOfAnAttempt) {
  using cvtest::CertKind;
  struct Case {
    const char* name;
    CertKind kind;
    const char* host;
    int answer;  // the user's scripted answer, when asked
    int want;
    std::string warning;  // empty: the user is not asked
  };
  const std::string mismatch = kMismatch;
  // Answer 1 trusts the certificate for this attempt and 0 refuses; 3 and -1 count as refusals
  // too. An empty warning means the certificate passes without a question.
  const Case kCases[] = {
      {"valid chain, matching name", CertKind::Localhost, "localhost", 0, 1, ""},
      {"wrong name, trusted this time", CertKind::WrongName, "localhost", 1, 1, mismatch},
      {"wrong name, refused", CertKind::WrongName, "localhost", 0, 0, mismatch},
      {"wildcard one level", CertKind::Wildcard, "a.example.test", 0, 1, ""},
      {"wildcard two levels", CertKind::Wildcard, "a.b.example.test", 0, 0, mismatch},
      {"two wildcards", CertKind::DoubleWildcard, "a.b.example.test", 0, 0, mismatch},
      {"expired", CertKind::Expired, "localhost", 0, 0,
       X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED)},
      {"self-signed, answer 0", CertKind::SelfSigned, "localhost", 0, 0,
       X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
      {"self-signed, answer 1", CertKind::SelfSigned, "localhost", 1, 1,
       X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
      {"self-signed, no answer", CertKind::SelfSigned, "localhost", 3, 0,
       X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
      {"self-signed, answer -1", CertKind::SelfSigned, "localhost", -1, 0,
       X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    newAttempt();
    ScriptedFrontEnd fe(c.answer);
    // The refusal text is printed to stdout, so it is captured for each case.
    testing::internal::CaptureStdout();
    EXPECT_EQ(validate(c.kind, c.host), c.want);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(fe.asked, c.warning.empty() ? 0 : 1);
    EXPECT_EQ(fe.lastWarning, c.warning);
    if (fe.asked) {
      EXPECT_EQ(fe.fingerprint, fingerprintOf(c.kind));
      EXPECT_EQ(fe.sha256, expectedSha256(pki().cert(c.kind).cert.get()));
      char cn[256] = "";
      X509_NAME_get_text_by_NID(X509_get_subject_name(pki().cert(c.kind).cert.get()), NID_commonName, cn,
                                sizeof cn);
      EXPECT_EQ(fe.subjectCN, cn);
    }
    EXPECT_EQ(pinned(c.kind), c.want == 1);
    EXPECT_EQ(gAcceptedServerCertPEM != nullptr, c.want == 1);
    // Only the user's refusal stops the logout and says so.
    const bool userRefused = c.want == 0 && fe.asked;
    EXPECT_EQ(gServerCertAccepted, userRefused ? 0 : 1);
    EXPECT_EQ(printed.find("You choose to not trust server's certificate.\n\n") != std::string::npos,
              userRefused);
    // The front end learns which certificate was refused, to tell how to trust exactly that one.
    EXPECT_EQ(fe.refused, userRefused ? std::vector<std::string>{expectedSha256(pki().cert(c.kind).cert.get())}
                                      : std::vector<std::string>{});
  }
  // One-time answers are neither added to the trusted table nor written to disk.
  EXPECT_EQ(profile_store_internal::trustedCertCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(home_.file(".corvantis")));
}

// Certificates as public CAs issue them today name the host in subjectAltName, often without a
// common name; an address is named as an address. From a trusted CA they pass without a question.
// A common name is one name, commas and all.
TEST_F(ServerCertificate, NamesInCertificatesFromTodaysCAs) {
  struct Case {
    const char* name;
    cvtest::CertSpec spec;
    const char* host;
    bool accepted;
  };
  const Case kCases[] = {
      {"dNSName only, no common name", {.subject = "/O=Example", .subjectAltName = "DNS:localhost"}, "localhost", true},
      {"dNSName besides another common name",
       {.subject = "/CN=appliance.example.test", .subjectAltName = "DNS:appliance.example.test,DNS:localhost"},
       "localhost",
       true},
      {"iPAddress", {.subject = "/O=Example", .subjectAltName = "IP:127.0.0.1"}, "127.0.0.1", true},
      {"iPAddress of another host", {.subject = "/O=Example", .subjectAltName = "IP:127.0.0.2"}, "127.0.0.1", false},
      {"comma inside the common name", {.subject = "/CN=localhost,attacker.example"}, "localhost", false},
  };
  // Each issued certificate gets its own name stem so the files do not collide.
  int stem = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    newAttempt();
    const cvtest::TestCert cert = pki().issue(c.spec, "names" + std::to_string(++stem));
    cvtest::Exchange handshakeOnly;
    handshakeOnly.readRequest = false;
    handshakeOnly.cert = &cert;
    appliance_.add(std::move(handshakeOnly));
    std::string destination = appliance_.destination(c.host);
    SslConnPtr conn(get_ssl_conn(ctx_.get(), destination.c_str()));
    ASSERT_TRUE(conn);
    ScriptedFrontEnd fe(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ValidateServerCertificate(conn.get(), destination.data(), 0), c.accepted ? 1 : 0);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(fe.asked, c.accepted ? 0 : 1);
    if (!c.accepted) {
      EXPECT_EQ(fe.lastWarning, kMismatch);
    }
  }
}

// A fingerprint given for the run trusts exactly the certificate that has it: that one passes
// without a question (and is pinned as usual), any other is judged and asked about as before.
TEST_F(ServerCertificate, FingerprintTrustedForTheRunAcceptsExactlyThatCertificate) {
  using cvtest::CertKind;
  const std::optional<Sha256Fingerprint> selfSigned = certificateSha256(pki().cert(CertKind::SelfSigned).cert.get());
  ASSERT_TRUE(selfSigned);
  // The run's trust covers only the matching SHA-256: that certificate passes without a question
  // and is pinned, while the wrong-name and expired ones are still asked about.
  trustCertificateForRun(*selfSigned);
  ScriptedFrontEnd fe(0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(validate(CertKind::SelfSigned, "localhost"), 1);
  EXPECT_EQ(fe.asked, 0);
  EXPECT_TRUE(pinned(CertKind::SelfSigned));

  newAttempt();
  EXPECT_EQ(validate(CertKind::WrongName, "localhost"), 0);
  EXPECT_EQ(fe.asked, 1);
  newAttempt();
  EXPECT_EQ(validate(CertKind::Expired, "localhost"), 0);
  EXPECT_EQ(fe.asked, 2);
  (void)testing::internal::GetCapturedStdout();
  clearCertificatesTrustedForRun();
  EXPECT_EQ(profile_store_internal::trustedCertCount(), 0) << "trust for a run is not saved";
}

// Answer 2 trusts the certificate always: it is pinned and saved as "host=SHA1[...]" under
// [trustedcerts], with the host written without the appliance's port.
TEST_F(ServerCertificate, AlwaysTrustAnswerIsStoredAndSaved) {
  using cvtest::CertKind;
  {
    ScriptedFrontEnd fe(2);
    EXPECT_EQ(validate(CertKind::SelfSigned, "localhost"), 1);
    EXPECT_EQ(fe.asked, 1);
    EXPECT_TRUE(pinned(CertKind::SelfSigned));
  }
  const std::string line = "localhost=" + fingerprintOf(CertKind::SelfSigned) + "\n";
  EXPECT_NE(readFile(home_.file(".corvantis")).find("[trustedcerts]\n" + line), std::string::npos);

  // A later attempt, from what is on disk: no question while the appliance keeps this certificate.
  freeProfiles();
  // A null count pointer is accepted; only the loaded trust matters here.
  ASSERT_NE(loadProfiles(nullptr), nullptr);
  newAttempt();
  {
    ScriptedFrontEnd fe(0);
    EXPECT_EQ(validate(CertKind::SelfSigned, "localhost"), 1);
    EXPECT_EQ(fe.asked, 0);
    EXPECT_TRUE(pinned(CertKind::SelfSigned));
  }
  // The trust is for that certificate only.
  newAttempt();
  {
    ScriptedFrontEnd fe(0);
    EXPECT_EQ(validate(CertKind::WrongName, "localhost"), 0);
    EXPECT_EQ(fe.asked, 1);
  }
}

// Once a certificate is pinned, the same one passes again without a question, and any other is
// refused without one; the pin is then cleared, but gServerCertAccepted stays 1 because the user
// refused nothing.
TEST_F(ServerCertificate, PinnedCertificateWithinAnAttempt) {
  using cvtest::CertKind;
  ScriptedFrontEnd fe(1);
  EXPECT_EQ(validate(CertKind::SelfSigned, "localhost"), 1);  // the login: the user trusts it this time
  EXPECT_EQ(validate(CertKind::SelfSigned, "localhost"), 1);  // the parameter download: same certificate
  EXPECT_EQ(fe.asked, 1);
  EXPECT_TRUE(pinned(CertKind::SelfSigned));

  // Another certificate later in the attempt, even a valid one, is refused without a question.
  EXPECT_EQ(validate(CertKind::Localhost, "localhost"), 0);
  EXPECT_EQ(fe.asked, 1);
  EXPECT_EQ(gAcceptedServerCertPEM, nullptr);
  EXPECT_EQ(gServerCertAccepted, 1);
}

TEST_F(ServerCertificate, LogoutConnectionWithAChangedCertificateIsRefused) {
  using cvtest::CertKind;
  ScriptedFrontEnd fe(1);
  EXPECT_EQ(validate(CertKind::SelfSigned, "localhost"), 1);
  // In lenient mode a certificate that differs from the pinned one is refused silently and the pin
  // is dropped.
  EXPECT_EQ(validate(CertKind::WrongName, "localhost", /*lenient=*/1), 0);
  EXPECT_EQ(gAcceptedServerCertPEM, nullptr);
  EXPECT_EQ(fe.asked, 1);
}

// In lenient mode with nothing pinned, a certificate that passes the checks is accepted and
// pinned, and one that fails is refused without a question, unless the host is in the saved
// trusted table.
TEST_F(ServerCertificate, LogoutConnectionWithNothingPinned) {
  using cvtest::CertKind;
  ScriptedFrontEnd fe(1);
  // A certificate that passes the checks is accepted and pinned as usual.
  EXPECT_EQ(validate(CertKind::Localhost, "localhost", 1), 1);
  EXPECT_TRUE(pinned(CertKind::Localhost));

  // One that fails them is neither asked about nor accepted: the logout would carry the session
  // cookie to a peer nobody vouched for.
  newAttempt();
  EXPECT_EQ(validate(CertKind::SelfSigned, "localhost", 1), 0);
  EXPECT_EQ(fe.asked, 0);
  EXPECT_EQ(gAcceptedServerCertPEM, nullptr);
  EXPECT_EQ(gServerCertAccepted, 1);

  // Unless the user trusts it always.
  std::string destination = appliance_.destination();
  // The trust is stored under the appliance destination, which loses its port when saved.
  SetTrustedCert(destination.c_str(), fingerprintOf(CertKind::SelfSigned).c_str());
  EXPECT_EQ(validate(CertKind::SelfSigned, "localhost", 1), 1);
  EXPECT_TRUE(pinned(CertKind::SelfSigned));
  EXPECT_EQ(fe.asked, 0);
}

TEST_F(ServerCertificate, AlwaysTrustSkipsEveryCheck) {
  using cvtest::CertKind;
  char destination[] = "localhost";
  // A null connection gives 3 when not trusting everything.
  EXPECT_EQ(ValidateServerCertificate(nullptr, destination, 0), 3);

  // gAlwaysTrust accepts every certificate, and even a null connection, without a question or a
  // pin; it is global, so the test resets it at the end.
  gAlwaysTrust = 1;
  ScriptedFrontEnd fe(0);
  EXPECT_EQ(validate(CertKind::SelfSigned, "localhost"), 1);
  EXPECT_EQ(validate(CertKind::WrongName, "localhost"), 1);
  EXPECT_EQ(ValidateServerCertificate(nullptr, destination, 0), 1);
  EXPECT_EQ(fe.asked, 0);
  EXPECT_EQ(gAcceptedServerCertPEM, nullptr);
  gAlwaysTrust = 0;
}

// On a live connection the handshake's own verification result is used: the expired certificate
// gives 0 with OpenSSL's text and still fills CertInfo, and a valid one with a port in the
// destination gives 1 and leaves the message empty.
TEST_F(ServerCertificate, CheckPeerIdentityOnAConnection) {
  using cvtest::CertKind;
  SslConnPtr conn = connect(CertKind::Expired);
  CertInfo info{};
  char message[kCertWarningSize] = "";
  EXPECT_EQ(check_peer_identity(conn.get(), "localhost", &info, message, sizeof message), 0);
  EXPECT_STREQ(message, X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED));
  EXPECT_EQ(std::string(info.fingerprint), fingerprintOf(CertKind::Expired));
  EXPECT_STREQ(info.subjectCN, "localhost");

  conn = connect(CertKind::Localhost);
  message[0] = '\0';
  EXPECT_EQ(check_peer_identity(conn.get(), "localhost:443", &info, message, sizeof message), 1);
  EXPECT_STREQ(message, "");
}

}  // namespace
