#include "core/session/cert_info.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "core/base/ossl_ptr.h"

namespace {

// The five name attributes shown for the subject and for the issuer, in record order.
constexpr int kNameNids[] = {NID_commonName, NID_countryName, NID_stateOrProvinceName, NID_organizationName,
                             NID_organizationalUnitName};

// Every entry of `name` with attribute `nid`, in the name's order, as UTF-8 without separator.
// A cut never splits a multi-byte character, so the GUI always receives valid UTF-8.
void fillNameField(const X509_NAME* name, int nid, std::span<char> field) {
  const size_t capacity = field.size() - 1;
  size_t used = 0;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0 && used < capacity;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (len < 0) continue;
    size_t n = std::min(static_cast<size_t>(len), capacity - used);
    const bool cut = n < static_cast<size_t>(len);
    if (cut) {
      while (n > 0 && (utf8[n] & 0xC0) == 0x80) --n;
    }
    memcpy(field.data() + used, utf8, n);
    used += n;
    OPENSSL_free(utf8);
    // A cut that backed off a split character leaves room, but the start of a later entry glued
    // to a cut one would show a name the certificate does not hold.
    if (cut) break;
  }
  field[used] = '\0';
}

// Runs `print` on a memory BIO and copies what it wrote into `field`, cut to fit. The field is
// left untouched when printing fails, so a half-printed value never reaches the user.
template <class Print>
bool printToField(std::span<char> field, Print&& print) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || print(bio.get()) <= 0) return false;
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  const size_t n = std::min(static_cast<size_t>(std::max(len, 0L)), field.size() - 1);
  if (n > 0) memcpy(field.data(), data, n);
  field[n] = '\0';
  return true;
}

bool printTime(std::span<char> field, const ASN1_TIME* time) {
  return time && printToField(field, [time](BIO* b) { return ASN1_TIME_print(b, time); });
}

// "SHA1[AA:BB:...]": the key under which the profile store remembers a trusted certificate.
void fillFingerprint(X509* certificate, std::span<char> field) {
  const EVP_MD* md = EVP_sha1();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLen = 0;
  if (!X509_digest(certificate, md, digest, &digestLen)) return;
  std::string hex;
  hex.reserve(digestLen * 3);
  for (unsigned i = 0; i < digestLen; ++i) {
    char pair[4];
    snprintf(pair, sizeof pair, "%02X:", digest[i]);
    hex += pair;
  }
  if (!hex.empty()) hex.pop_back();
  const char* shortName = OBJ_nid2sn(EVP_MD_get_type(md));
  snprintf(field.data(), field.size(), "%s[%s]", shortName ? shortName : "?", hex.c_str());
}

}  // namespace

int fillCertInfo(X509* certificate, CertInfo* info) {
  if (!info) return 0;
  memset(info, 0, sizeof *info);
  if (!certificate) return 0;

  char(*const subjectFields[])[256] = {&info->subjectCN, &info->subjectC, &info->subjectST, &info->subjectO,
                                       &info->subjectOU};
  char(*const issuerFields[])[256] = {&info->issuerCN, &info->issuerC, &info->issuerST, &info->issuerO,
                                      &info->issuerOU};
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const X509_NAME* issuer = X509_get_issuer_name(certificate);
  for (size_t i = 0; i < std::size(kNameNids); ++i) {
    if (subject) fillNameField(subject, kNameNids[i], *subjectFields[i]);
    if (issuer) fillNameField(issuer, kNameNids[i], *issuerFields[i]);
  }

  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  if (serial) {
    (void)printToField(info->serialNumber, [serial](BIO* b) { return i2a_ASN1_INTEGER(b, serial); });
  }
  fillFingerprint(certificate, info->fingerprint);

  // Without a start of validity the end is not shown either.
  if (!printTime(info->notBefore, X509_get0_notBefore(certificate))) return 0;
  return printTime(info->notAfter, X509_get0_notAfter(certificate)) ? 1 : 0;
}
