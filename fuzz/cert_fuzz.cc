// The appliance's certificate: the record shown to the user and handed to the GUI (fillCertInfo),
// the host-name rule, and the judgement that combines it with the chain result.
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
//  - where the host-name rule is plain to state (no wildcard, a host name or address without
//    brackets), it agrees with a model of it: the names of the subjectAltName when there is one,
//    else the common names, equal to the host but for ASCII letter case, and an address named by
//    the subjectAltName as an address only;
//  - the judgement agrees with the chain result and the rule, with its message cut to the caller's
//    buffer.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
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
using cert_validation_internal::certificateNamesHost;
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

// The UTF-8 texts of the subject's common names, and of the subjectAltName's DNS entries.
std::vector<std::string> commonNames(X509* cert) {
  std::vector<std::string> out;
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (len < 0) continue;
    out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  return out;
}

struct AltNames {
  bool present = false;      // the extension is there
  bool unreadable = false;   // but could not be decoded
  std::vector<std::string> dns;        // its dNSName entries
  std::vector<std::string> addresses;  // its iPAddress entries, as raw bytes
};
AltNames altNames(X509* cert) {
  AltNames out;
  out.present = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  out.unreadable = out.present && !names;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    const ASN1_STRING* text = name->type == GEN_DNS ? name->d.dNSName : name->type == GEN_IPADD ? name->d.iPAddress : nullptr;
    if (!text) continue;
    (name->type == GEN_DNS ? out.dns : out.addresses)
        .emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                      static_cast<size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The host-name rule where it is plain to state; nullopt where the model does not reach (a
// wildcard or a NUL byte in a name that counts, an unreadable subjectAltName, a destination in
// brackets or with several colons). A host name is matched by the dNSName entries when there are
// any, else by the common names; an address by an iPAddress entry, or, when the certificate has no
// subjectAltName at all, by a common name that is the address itself.
std::optional<bool> modelMatches(X509* cert, const std::string& destination) {
  if (destination.find('[') != std::string::npos || std::count(destination.begin(), destination.end(), ':') > 1)
    return std::nullopt;
  const std::string host = destination.substr(0, destination.find(':'));
  if (host.empty()) return false;
  const AltNames alt = altNames(cert);
  if (alt.unreadable) return std::nullopt;
  unsigned char bytes[sizeof(in6_addr)];
  size_t length = 0;
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1)
    length = 4;
  else if (inet_pton(AF_INET6, host.c_str(), bytes) == 1)
    length = 16;
  std::vector<std::string> names;
  if (length > 0) {
    const std::string address(reinterpret_cast<const char*>(bytes), length);
    if (std::ranges::find(alt.addresses, address) != alt.addresses.end()) return true;
    if (alt.present) return false;
    names = commonNames(cert);
  } else {
    names = alt.dns.empty() ? commonNames(cert) : alt.dns;
  }
  for (const std::string& name : names)
    if (name.find('*') != std::string::npos || name.find('\0') != std::string::npos) return std::nullopt;
  return std::ranges::any_of(names, [&](const std::string& name) { return equalIgnoringAsciiCase(name, host); });
}

void checkJudgement(X509* cert, const std::string& destination, long verifyResult, int messageSize) {
  const bool names = certificateNamesHost(cert, destination.c_str());
  if (const std::optional<bool> model = modelMatches(cert, destination)) FUZZ_CHECK_EQ(names, *model);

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
  FUZZ_CHECK_EQ(result, names ? 1L : 0L);
  if (!names)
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
  // A subjectAltName of the fuzzer's bytes: dNSName entries, or an iPAddress entry.
  if (in.ConsumeBool()) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    const int entries = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; names && i < entries; ++i) {
      const bool address = in.ConsumeIntegralInRange<int>(0, 3) == 0;
      const std::string bytes = in.ConsumeRandomLengthString(address ? 16 : 80);
      ASN1_STRING* value = address ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
      GENERAL_NAME* name = GENERAL_NAME_new();
      if (!value || !name || !ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size()))) {
        ASN1_STRING_free(value);
        GENERAL_NAME_free(name);
        continue;
      }
      GENERAL_NAME_set0_value(name, address ? GEN_IPADD : GEN_DNS, value);
      if (!sk_GENERAL_NAME_push(names, name)) GENERAL_NAME_free(name);
    }
    if (names) (void)X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  X509_set_pubkey(cert.get(), key);
  if (!X509_sign(cert.get(), key, EVP_sha256())) return nullptr;
  return cert;
}

std::vector<std::string> destinationsFor(X509* cert, const std::string& extra) {
  std::vector<std::string> out = {extra, "vpn.example.com", "a.b.example.com:4433", "", "127.0.0.1", "[::1]:443"};
  std::vector<std::string> names = commonNames(cert);
  const AltNames alt = altNames(cert);
  names.insert(names.end(), alt.dns.begin(), alt.dns.end());
  for (const std::string& address : alt.addresses) {
    char text[INET6_ADDRSTRLEN];
    const int family = address.size() == 4 ? AF_INET : address.size() == 16 ? AF_INET6 : AF_UNSPEC;
    if (family != AF_UNSPEC && inet_ntop(family, address.data(), text, sizeof text)) {
      out.push_back(text);
      out.push_back(family == AF_INET ? std::string(text) + ":443" : "[" + std::string(text) + "]:443");
    }
  }
  for (const std::string& full : names) {
    const std::string name = full.substr(0, full.find('\0'));
    out.insert(out.end(), {name, name + ":443", "a." + name, "x" + name});
    if (!name.empty() && name[0] == '*') out.push_back("host" + name.substr(1));
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    out.push_back(upper);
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
