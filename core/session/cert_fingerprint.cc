/*
 * Computes a certificate's SHA-256 digest with OpenSSL and converts it between bytes and text.
 * Both text forms come from hexText, which differs only in the digit table and in whether colons
 * separate the bytes. parseFingerprint reads either form back by skipping colons and accepting any
 * letter case.
 */
#include "core/session/cert_fingerprint.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte gives its high nibble first, so 0xA7 becomes "A7" or "a7". Three characters per byte
// is enough for the colon form's 95 characters.
std::string hexText(const Sha256Fingerprint& fingerprint, const char* digits, bool colons) {
  std::string out;
  out.reserve(fingerprint.size() * 3);
  for (unsigned char byte : fingerprint) {
    if (colons && !out.empty()) out += ':';
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

}  // namespace

std::optional<Sha256Fingerprint> certificateSha256(const X509* certificate) {
  if (!certificate) return std::nullopt;
  Sha256Fingerprint out{};
  unsigned length = 0;
  if (X509_digest(certificate, EVP_sha256(), out.data(), &length) != 1 || length != out.size()) return std::nullopt;
  return out;
}

std::string fingerprintText(const Sha256Fingerprint& fingerprint) { return hexText(fingerprint, kUpperHex, true); }

std::string fingerprintHex(const Sha256Fingerprint& fingerprint) { return hexText(fingerprint, kLowerHex, false); }

std::optional<Sha256Fingerprint> parseFingerprint(std::string_view text) {
  Sha256Fingerprint out{};
  size_t digits = 0;
  for (char c : text) {
    if (c == ':') continue;
    const int value = hexValue(c);
    if (value < 0 || digits >= out.size() * 2) return std::nullopt;
    // An even digit position sets the high nibble and an odd one ORs in the low nibble: "A7" gives
    // 0xA0, then 0xA7.
    out[digits / 2] = static_cast<unsigned char>(digits % 2 == 0 ? value << 4 : out[digits / 2] | value);
    ++digits;
  }
  if (digits != out.size() * 2) return std::nullopt;
  return out;
}
