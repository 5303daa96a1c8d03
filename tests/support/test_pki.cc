/*
 * Makes a test CA and a set of server certificates with EC P-256 keys, and writes each one as a
 * PEM certificate file and a PEM key file into the TestPki directory. makeCert builds one
 * certificate from a CertSpec: it parses the slash-separated subject, adds extensions through an
 * X509V3 context tied to the signer, signs with SHA-256, then writes the files. The TestPki
 * constructor makes the CA first and then issues each entry of kKindSpecs, whose order must follow
 * CertKind. HomeDir swaps HOME for a temporary directory, and trustTestCa appends the CA's PEM to
 * the bundle under that HOME.
 */
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <type_traits>
#include <utility>

#include "core/session/tls_channel.h"

namespace cvtest {

namespace {

using X509ExtPtr = std::unique_ptr<X509_EXTENSION, CDeleter<X509_EXTENSION_free>>;

// Splits on '/' and skips one leading slash per entry; an entry without '=' is dropped. For
// example, "/O=A/CN=b" adds O=A and then CN=b, in that order. A rejected entry fails the test but
// parsing goes on.
X509NamePtr parseSubject(const std::string& oneLine) {
  X509NamePtr name(X509_NAME_new());
  size_t pos = 0;
  while (pos < oneLine.size()) {
    if (oneLine[pos] == '/') ++pos;
    size_t next = oneLine.find('/', pos);
    std::string entry = oneLine.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      std::string field = entry.substr(0, eq), value = entry.substr(eq + 1);
      EXPECT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                              reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
          << "subject entry " << entry;
    }
    pos = next == std::string::npos ? oneLine.size() : next;
  }
  return name;
}

// The context carries both the issuer and the subject certificate, so values such as "hash" and
// "keyid" can be computed from their keys. With no config database, values that refer to config
// sections cannot resolve. A failed ASSERT only returns from this helper, and the extension is
// then left out.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  ASSERT_TRUE(ext) << "extension " << value;
  X509_add_ext(cert, ext.get(), -1);
}

// The memory BIO owns the buffer, so the string must be built before bio is freed on return.
std::string toPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The key is written unencrypted because the cipher is null. An ASSERT failure returns early from
// this helper only.
void writeFiles(TestCert& out, const std::string& dir, const std::string& stem) {
  out.certPath = dir + "/" + stem + ".crt";
  out.keyPath = dir + "/" + stem + ".key";
  std::ofstream(out.certPath, std::ios::binary) << out.pem;
  BioPtr bio(BIO_new_file(out.keyPath.c_str(), "w"));
  ASSERT_TRUE(bio);
  ASSERT_EQ(1, PEM_write_bio_PrivateKey(bio.get(), out.key.get(), nullptr, nullptr, 0, nullptr, nullptr));
}

TestCert makeCert(const CertSpec& spec, const TestCert* issuer, const std::string& dir, const std::string& stem) {
  TestCert out;
  out.key.reset(EVP_EC_gen("P-256"));
  EXPECT_TRUE(out.key) << "EC key generation";
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  X509_set_version(cert, X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial positive as a DER INTEGER.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Offsets count in days from now. The defaults of -1 and 365 make a certificate valid from a day
  // ago for a year, while Expired uses -30 and -1.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(spec.notBeforeDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(spec.notAfterDays) * 86400);
  X509NamePtr subject = parseSubject(spec.subject);
  X509_set_subject_name(cert, subject.get());
  X509_set_pubkey(cert, out.key.get());

  // A missing issuer means self-signed, which is how the CA itself is made.
  bool self = spec.selfSigned || !issuer;
  X509* signerCert = self ? cert : issuer->cert.get();
  EVP_PKEY* signerKey = self ? out.key.get() : issuer->key.get();
  X509_set_issuer_name(cert, X509_get_subject_name(signerCert));
  addExtension(cert, signerCert, NID_subject_key_identifier, "hash");
  if (spec.isCa) {
    addExtension(cert, signerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signerCert, NID_basic_constraints, "CA:FALSE");
    addExtension(cert, signerCert, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, signerCert, NID_ext_key_usage, "serverAuth");
  }
  if (!spec.subjectAltName.empty())
    addExtension(cert, signerCert, NID_subject_alt_name, spec.subjectAltName.c_str());
  // The authority key identifier is taken from the separate issuer, so it is added only when one
  // exists.
  if (!self) addExtension(cert, signerCert, NID_authority_key_identifier, "keyid");
  // Signing comes after every extension, because the signature covers them. The PEM is taken only
  // after this step.
  EXPECT_GT(X509_sign(cert, signerKey, EVP_sha256()), 0) << "signing " << spec.subject;
  out.pem = toPem(cert);
  writeFiles(out, dir, stem);
  return out;
}

struct KindSpec {
  const char* stem;
  CertSpec spec;
};
// Order must match CertKind, because cert() uses the enum value as an index. The static_assert
// below checks only the count.
const KindSpec kKindSpecs[] = {
    {"localhost", {.subject = "/O=Corvantis Test/CN=localhost"}},
    {"wrong-name", {.subject = "/O=Corvantis Test/CN=wrong.example.test"}},
    {"wildcard", {.subject = "/O=Corvantis Test/CN=*.example.test"}},
    {"double-wildcard", {.subject = "/O=Corvantis Test/CN=*.*.example.test"}},
    {"expired", {.subject = "/O=Corvantis Test/CN=localhost", .notBeforeDays = -30, .notAfterDays = -1}},
    {"self-signed", {.subject = "/O=Corvantis Test/CN=localhost", .selfSigned = true}},
};

}  // namespace

// Each returned pointer holds its own reference, so the caller and this TestCert can free theirs
// independently.
X509Ptr TestCert::x509() const {
  X509_up_ref(cert.get());
  return X509Ptr(cert.get());
}

EvpPkeyPtr TestCert::privateKey() const {
  EVP_PKEY_up_ref(key.get());
  return EvpPkeyPtr(key.get());
}

// A function-local static is built once on first call, with initialization that C++ makes
// thread-safe.
TestPki& TestPki::instance() {
  static TestPki pki;
  return pki;
}

TestPki::TestPki() {
  // The CA must exist before the loop, because issue() signs with ca_.
  ca_ = makeCert({.subject = "/C=US/O=Corvantis Test/CN=Corvantis Test Root CA", .notAfterDays = 3650, .isCa = true},
                 nullptr, dir(), "ca");
  static_assert(std::size(kKindSpecs) == std::extent_v<decltype(kinds_)>);
  for (size_t i = 0; i < std::size(kKindSpecs); ++i) kinds_[i] = issue(kKindSpecs[i].spec, kKindSpecs[i].stem);
}

// No range check is made; any CertKind value indexes kinds_ directly.
const TestCert& TestPki::cert(CertKind kind) const { return kinds_[static_cast<size_t>(kind)]; }

TestCert TestPki::issue(const CertSpec& spec, const std::string& stem) const {
  return makeCert(spec, spec.selfSigned ? nullptr : &ca_, dir(), stem);
}

// The previous HOME, if any, is saved so the destructor can restore it or unset HOME again.
HomeDir::HomeDir() {
  if (const char* home = getenv("HOME")) {
    saved_ = home;
    hadHome_ = true;
  }
  setenv("HOME", path().c_str(), 1);
}

HomeDir::~HomeDir() {
  if (hadHome_)
    setenv("HOME", saved_.c_str(), 1);
  else
    unsetenv("HOME");
}

// The result of verifyRootCAFile is discarded. It runs before the append, so the CA lands after
// whatever that call leaves in the file. The append mode means that each call adds the CA once
// more.
void trustTestCa() {
  std::string bundle = caBundlePath();
  ASSERT_FALSE(bundle.empty()) << "HOME is not set";
  (void)verifyRootCAFile(0);
  std::ofstream(bundle, std::ios::binary | std::ios::app) << TestPki::instance().ca().pem;
}

}  // namespace cvtest
