// The appliance's certificate: the record shown to the user and handed to the GUI (fillCertInfo),
// the common-name text and the host-name rule, and the judgement that combines them with the chain
// result.
//
// The first input byte chooses the form of the rest: DER as the appliance would send it (even), or
// a certificate built from the fuzzer's bytes (odd), whose names may hold any string type, any
// bytes and entries in any order.
//
// Properties:
//  - every field of the record is a terminated text padded with zero bytes; the name fields are
//    the entries of their attribute converted to UTF-8 and joined, cut to 255 bytes without
//    splitting a character (and nothing after the cut); the fingerprint is "SHA1[..]" over the
//    certificate's DER; the serial is its hexadecimal text; the end of validity is never shown
//    without the start;
//  - the common-name text exists exactly when the subject has a common name, and holds no ",";
//  - the host-name rule agrees with a model of it, and the judgement with the chain result and the
//    rule, with its message cut to the caller's buffer.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/base/ossl_ptr.h"
#include "core/session/cert_info.h"
#include "core/session/cert_validation.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/models.h"

namespace {

using namespace fuzzmodel;
using cert_validation_internal::commonNameMatches;
using cert_validation_internal::commonNameText;
using cert_validation_internal::judgePeerCertificate;

constexpr int kNameNids[] = {NID_commonName, NID_countryName, NID_stateOrProvinceName, NID_organizationName,
                             NID_organizationalUnitName};

// A name field may hold NUL bytes of its own (a BMPString can carry U+0000); it is compared whole:
// the joined text, then zero bytes to the end.
template <size_t N>
void checkNameField(const char (&field)[N], const std::string& want) {
  FUZZ_CHECK(want.size() < N);
  FUZZ_CHECK_EQ(std::string(field, N), want + std::string(N - want.size(), '\0'));
}

template <size_t N>
std::string fieldText(const char (&field)[N]) {
  const void* nul = memchr(field, '\0', N);
  FUZZ_CHECK(nul != nullptr);
  const size_t n = static_cast<size_t>(static_cast<const char*>(nul) - field);
  for (size_t i = n; i < N; ++i) FUZZ_CHECK(field[i] == '\0');
  return std::string(field, n);
}

// The entries of `nid` in UTF-8, joined, cut to `capacity` bytes at a character boundary.
std::string modelNameField(const X509_NAME* name, int nid, size_t capacity) {
  std::string all;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (len < 0) continue;
    all.append(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  if (all.size() <= capacity) return all;
  size_t n = capacity;
  while (n > 0 && (static_cast<unsigned char>(all[n]) & 0xC0) == 0x80) --n;
  return all.substr(0, n);
}

std::string modelSerial(const ASN1_INTEGER* serial) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? "-" : "";
  const unsigned char* bytes = ASN1_STRING_get0_data(serial);
  const int length = ASN1_STRING_length(serial);
  if (length == 0) return out + "00";
  for (int i = 0; i < length; ++i) {
    if (i > 0 && i % 35 == 0) out += "\\\n";  // OpenSSL breaks long numbers into lines
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string modelFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLen = 0;
  FUZZ_CHECK(EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha1(), nullptr) == 1);
  OPENSSL_free(der);
  std::string out = "SHA1[";
  static const char kDigits[] = "0123456789ABCDEF";
  for (unsigned i = 0; i < digestLen; ++i) {
    if (i) out += ':';
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out + "]";
}

void checkRecord(X509* cert) {
  CertInfo info;
  memset(&info, 0x55, sizeof info);
  const int both = fillCertInfo(cert, &info);
  const X509_NAME* subject = X509_get_subject_name(cert);
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  const char(*subjectFields[])[256] = {&info.subjectCN, &info.subjectC, &info.subjectST, &info.subjectO,
                                       &info.subjectOU};
  const char(*issuerFields[])[256] = {&info.issuerCN, &info.issuerC, &info.issuerST, &info.issuerO, &info.issuerOU};
  for (size_t i = 0; i < std::size(kNameNids); ++i) {
    checkNameField(*subjectFields[i], subject ? modelNameField(subject, kNameNids[i], 255) : "");
    checkNameField(*issuerFields[i], issuer ? modelNameField(issuer, kNameNids[i], 255) : "");
  }
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  FUZZ_CHECK_EQ(fieldText(info.serialNumber), serial ? cut(modelSerial(serial), 1023) : "");
  const std::string fingerprint = fieldText(info.fingerprint);
  if (!fingerprint.empty()) FUZZ_CHECK_EQ(fingerprint, modelFingerprint(cert));
  const std::string notBefore = fieldText(info.notBefore), notAfter = fieldText(info.notAfter);
  FUZZ_CHECK(!notBefore.empty() || notAfter.empty());
  FUZZ_CHECK_EQ(both, (!notBefore.empty() && !notAfter.empty()) ? 1 : 0);
}

// The host-name rule as the appliance's certificates have always been judged.
bool modelMatches(const std::string& certName, const std::string& destination) {
  auto withoutPort = [](const std::string& s) { return s.substr(0, s.rfind(':')); };
  if (certName.empty() || certName[0] != '*') return certName.substr(0, certName.find('/')) == withoutPort(destination);
  const size_t dot = destination.find('.');
  const std::string reference = withoutPort(dot == std::string::npos ? destination : destination.substr(dot));
  const size_t certDot = certName.find('.');
  return certDot != std::string::npos && certName.substr(certDot) == reference;
}

void checkJudgement(X509* cert, const std::string& destination, long verifyResult, int messageSize) {
  const std::optional<std::string> name = commonNameText(X509_get_subject_name(cert));
  // Without a common name there is no text; with one there may be none either, when the name in
  // its one-line form does not fit the 1024-byte line (the test then fails, the safe way).
  if (X509_NAME_get_index_by_NID(X509_get_subject_name(cert), NID_commonName, -1) < 0) FUZZ_CHECK(!name);
  if (name) {
    FUZZ_CHECK(name->find(',') == std::string::npos);
    FUZZ_CHECK_EQ(commonNameMatches(*name, destination), modelMatches(*name, destination));
  }

  std::vector<char> message(static_cast<size_t>(std::max(messageSize, 1)), '\0');  // as the caller starts it
  CertInfo info;
  const long result =
      judgePeerCertificate(cert, verifyResult, destination.c_str(), &info, messageSize > 0 ? message.data() : nullptr,
                           messageSize);
  if (messageSize < 1) {
    FUZZ_CHECK_EQ(result, 3L);
    return;
  }
  const std::string text(message.data(), strnlen(message.data(), message.size()));
  FUZZ_CHECK(text.size() < message.size());
  if (verifyResult != X509_V_OK) {
    FUZZ_CHECK_EQ(result, 0L);
    FUZZ_CHECK_EQ(text, cut(X509_verify_cert_error_string(verifyResult), static_cast<size_t>(messageSize - 1)));
    return;
  }
  const bool confirmed = name && modelMatches(*name, destination);
  FUZZ_CHECK_EQ(result, confirmed ? 1L : 0L);
  if (!confirmed)
    FUZZ_CHECK_EQ(text, cut("hostname for this server does not match hostname in certificate.",
                            static_cast<size_t>(messageSize - 1)));
}

// A name of the fuzzer's choosing: any attributes, string types and bytes, in any order.
void fillName(FuzzedDataProvider& in, X509_NAME* name) {
  static const int kNids[] = {NID_commonName, NID_countryName, NID_stateOrProvinceName, NID_organizationName,
                              NID_organizationalUnitName, NID_pkcs9_emailAddress, NID_localityName};
  static const int kTypes[] = {MBSTRING_UTF8, V_ASN1_T61STRING, V_ASN1_BMPSTRING, V_ASN1_IA5STRING,
                               V_ASN1_PRINTABLESTRING, V_ASN1_UNIVERSALSTRING, V_ASN1_UTF8STRING};
  const int entries = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < entries; ++i) {
    const int nid = in.PickValueInArray(kNids);
    const int type = in.PickValueInArray(kTypes);
    std::string value = in.ConsumeRandomLengthString(in.ConsumeBool() ? 40 : 600);
    if (value.empty()) value = "x";
    // Entries the library refuses (a bad UTF-8 text, a country name of the wrong length) are left out.
    (void)X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, in.ConsumeBool() ? 1 : 0);
  }
}

X509Ptr builtCertificate(FuzzedDataProvider& in) {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  X509Ptr cert(X509_new());
  if (!cert || !key) abort();
  const std::string serial = in.ConsumeRandomLengthString(40);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr);
  if (bn) {
    BN_set_negative(bn, in.ConsumeBool());
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
  }
  if (in.ConsumeBool()) X509_time_adj_ex(X509_getm_notBefore(cert.get()), in.ConsumeIntegralInRange<int>(-40000, 40000), 0, nullptr);
  if (in.ConsumeBool()) X509_time_adj_ex(X509_getm_notAfter(cert.get()), in.ConsumeIntegralInRange<int>(-40000, 40000), 0, nullptr);
  fillName(in, X509_get_subject_name(cert.get()));
  fillName(in, X509_get_issuer_name(cert.get()));
  X509_set_pubkey(cert.get(), key);
  if (!X509_sign(cert.get(), key, EVP_sha256())) return nullptr;
  return cert;
}

std::vector<std::string> destinationsFor(X509* cert, const std::string& extra) {
  std::vector<std::string> out = {extra, "vpn.example.com", "a.b.example.com:4433", ""};
  if (const auto name = commonNameText(X509_get_subject_name(cert))) {
    const std::string cn = name->substr(0, name->find('/'));
    out.insert(out.end(), {cn, cn + ":443", "a." + cn, "x" + cn});
    if (!cn.empty() && cn[0] == '*') out.push_back("host" + cn.substr(1));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::quietStdout(), true);
  (void)quiet;
  if (size < 1) return 0;
  X509Ptr cert;
  std::string extra;
  long verifyResult = X509_V_OK;
  int messageSize = 640;
  if ((data[0] & 1) == 0) {
    const unsigned char* p = data + 1;
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(size - 1)));
    if (!cert) return 0;
    verifyResult = (data[0] & 0x0E) ? (data[0] >> 1) & 0x1F : X509_V_OK;
    messageSize = data[0] & 0x80 ? 20 : 640;
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    verifyResult = in.ConsumeBool() ? X509_V_OK : in.ConsumeIntegralInRange<long>(0, 90);
    messageSize = in.ConsumeIntegralInRange<int>(0, 700);
    extra = in.ConsumeRandomLengthString(80);
    extra = extra.substr(0, extra.find('\0'));
    cert = builtCertificate(in);
    if (!cert) return 0;
  }
  checkRecord(cert.get());
  for (const std::string& destination : destinationsFor(cert.get(), extra))
    checkJudgement(cert.get(), destination, verifyResult, messageSize);
  return 0;
}
