// The single-DES calls below are deprecated in OpenSSL 3, but the profiles file on every user's disk
// holds passwords under exactly this key derivation and cipher, so they have to stay.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/base/front_end.h"
#include "core/profiles/password_protection.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/ossl_ptr.h"
#include "core/client/text_utils.h"

namespace {

constexpr int kAesKeyLength = 32;
constexpr int kAesBlock = 16;
constexpr int kKeyIterations = 5;
constexpr size_t kDesBlock = 8;

// Wipes the derived key and IV however the AES step ends.
struct DerivedKey {
  unsigned char key[EVP_MAX_KEY_LENGTH] = {};
  unsigned char iv[EVP_MAX_IV_LENGTH] = {};
  DerivedKey() = default;
  DerivedKey(const DerivedKey&) = delete;
  DerivedKey& operator=(const DerivedKey&) = delete;
  ~DerivedKey() {
    secureWipe(key, sizeof key);
    secureWipe(iv, sizeof iv);
  }
};

bool deriveAesKey(const unsigned char* keyData, int keyDataLength, const unsigned char* salt, DerivedKey& out) {
  int n = EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt, keyData, keyDataLength, kKeyIterations, out.key,
                         out.iv);
  if (n != kAesKeyLength) {
    frontEnd().showMessage("Key size is " + std::to_string(n) + " bits - should be 256 bits\n");
    return false;
  }
  return true;
}

// One update and one final step over the whole input; the output buffer is the input plus a block.
std::optional<SecretBuffer> aesRun(const unsigned char* in, size_t inLength, const unsigned char* keyData,
                                   int keyDataLength, const unsigned char* salt, bool encrypt) {
  if (inLength > static_cast<size_t>(INT32_MAX - kAesBlock)) return std::nullopt;
  DerivedKey derived;
  if (!deriveAesKey(keyData, keyDataLength, salt, derived)) return std::nullopt;
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  SecretBuffer out;
  out.resize(inLength + kAesBlock);
  int updated = 0, finished = 0;
  const int length = static_cast<int>(inLength);
  bool ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, derived.key, derived.iv) == 1 &&
                          EVP_EncryptUpdate(ctx.get(), out.bytes(), &updated, in, length) == 1 &&
                          EVP_EncryptFinal_ex(ctx.get(), out.bytes() + updated, &finished) == 1
                    : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, derived.key, derived.iv) == 1 &&
                          EVP_DecryptUpdate(ctx.get(), out.bytes(), &updated, in, length) == 1 &&
                          EVP_DecryptFinal_ex(ctx.get(), out.bytes() + updated, &finished) == 1;
  if (!ok) return std::nullopt;  // the buffer wipes itself
  // Cutting wipes the unused tail; the buffer keeps a NUL after the contents.
  out.resize(static_cast<size_t>(updated) + static_cast<size_t>(finished));
  return out;
}

struct DesKey {
  DES_key_schedule schedule{};
  DesKey() = default;
  DesKey(const DesKey&) = delete;
  DesKey& operator=(const DesKey&) = delete;
  ~DesKey() { secureWipe(&schedule, sizeof schedule); }
};

void makeDesKey(const char* keyText, DesKey& out) {
  DES_cblock key{};
  DES_string_to_key(keyText ? keyText : "", &key);
  // The string-to-key output always has odd parity; a weak key leaves the zeroed schedule, so the
  // result is still the same on every run.
  (void)DES_set_key_checked(&key, &out.schedule);
  secureWipe(key, sizeof key);
}

void desCbc(const unsigned char* in, unsigned char* out, size_t length, DesKey& key, int direction) {
  DES_cblock iv{};
  DES_ncbc_encrypt(in, out, static_cast<long>(length), &key.schedule, &iv, direction);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const unsigned char* getKeyData() {
  static const std::array<unsigned char, kKeyDataLength> key = [] {
    std::array<unsigned char, kKeyDataLength> bytes{};
    randomizeBytes(bytes.data(), kKeyDataLength);
    return bytes;
  }();
  return key.data();
}

void randomizeBytes(unsigned char* buffer, int length) {
  if (!buffer || length <= 0) return;
  if (RAND_bytes(buffer, length) != 1) (void)RAND_pseudo_bytes(buffer, length);
}

std::optional<SecretBuffer> aesEncrypt(const char* plain, size_t plainLength, const unsigned char* keyData,
                                       int keyDataLength, const unsigned char* salt) {
  if (!plain || !keyData) return std::nullopt;
  // Only the length says whether there is anything to protect: a session token may well start
  // with a zero byte, and an empty result would pass for a token that is not there.
  if (plainLength == 0) return SecretBuffer();
  return aesRun(reinterpret_cast<const unsigned char*>(plain), plainLength, keyData, keyDataLength, salt, true);
}

std::optional<SecretBuffer> aesDecrypt(const unsigned char* cipher, size_t cipherLength,
                                       const unsigned char* keyData, int keyDataLength, const unsigned char* salt) {
  if (!cipher || !keyData) return std::nullopt;
  if (cipherLength == 0) return SecretBuffer();
  return aesRun(cipher, cipherLength, keyData, keyDataLength, salt, false);
}

std::optional<SecretBuffer> protectSecret(std::string_view plain) {
  if (plain.empty()) return SecretBuffer();
  return aesEncrypt(plain.data(), plain.size(), getKeyData(), kKeyDataLength, nullptr);
}

std::optional<SecretBuffer> unprotectSecret(const unsigned char* cipher, size_t cipherLength) {
  return aesDecrypt(cipher, cipherLength, getKeyData(), kKeyDataLength, nullptr);
}

std::optional<SecretBuffer> decryptAndEncode(const unsigned char* cipher, size_t cipherLength) {
  std::optional<SecretBuffer> plain = unprotectSecret(cipher, cipherLength);
  if (!plain) return std::nullopt;
  MallocPtr<char> encoded = EncodeBase64String(plain->c_str());
  if (!encoded) return std::nullopt;
  SecretBuffer result(std::string_view(encoded.get()));
  secureFreeString(encoded.release());
  return result;
}

MallocPtr<char> DES_encrypt_string(const char* plain, const char* keyText) {
  if (!plain) return nullptr;
  DesKey key;
  makeDesKey(keyText, key);
  const size_t plainLength = strlen(plain);
  const size_t length = (plainLength + kDesBlock - 1) / kDesBlock * kDesBlock;
  // The last block is filled with zero bytes: the decrypting side relies on them to end the text.
  SecretBuffer padded(plain, plainLength);
  padded.resize(length);
  std::vector<unsigned char> cipher(length);
  desCbc(padded.bytes(), cipher.data(), length, key, DES_ENCRYPT);
  size_t hexSize = 2 * length + 1;
  MallocPtr<char> hex(static_cast<char*>(malloc(hexSize)));
  if (!hex) return nullptr;
  if (!BinaryToString(cipher.data(), length, hex.get(), &hexSize)) return nullptr;
  return hex;
}

std::optional<SecretBuffer> DES_decrypt_string(const char* hex, const char* keyText) {
  if (!hex) return std::nullopt;
  DesKey key;
  makeDesKey(keyText, key);
  const size_t hexLength = strlen(hex);
  if (hexLength / 2 > static_cast<size_t>(INT32_MAX)) return SecretBuffer();
  int length = static_cast<int>(hexLength / 2);
  // Whole blocks of input, zero-filled, so a hand-edited text of odd block length never makes the
  // cipher read past the buffer.
  const size_t blocks = (static_cast<size_t>(length) + kDesBlock - 1) / kDesBlock * kDesBlock;
  std::vector<unsigned char> cipher(blocks);
  if (!StringToBinary(hex, cipher.data(), &length)) return SecretBuffer();
  // One byte longer than the text and zeroed, so the zero filling of the last block ends the text.
  SecretBuffer plain;
  plain.resize(static_cast<size_t>(length) + 1);
  desCbc(cipher.data(), plain.bytes(), static_cast<size_t>(length), key, DES_DECRYPT);
  plain.resize(strlen(plain.c_str()));
  return plain;
}

bool BinaryToString(const unsigned char* data, size_t length, char* out, size_t* outSize) {
  if (!outSize || (!data && length)) return false;
  const size_t needed = 2 * length + 1;
  if (*outSize < needed || !out) {
    *outSize = needed;
    return false;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  out[2 * length] = '\0';
  return true;
}

bool StringToBinary(const char* hex, unsigned char* out, int* outSize) {
  if (!hex || !out || !outSize) return false;
  const size_t length = strlen(hex);
  if (*outSize < 0 || static_cast<size_t>(*outSize) * 2 < length) {
    *outSize = static_cast<int>(length / 2 + 1);
    return false;
  }
  int written = 0;
  for (size_t i = 0; i < length; i += 2) {
    bool ok = false;
    unsigned char byte = atob(hex + i, &ok);
    if (!ok) return false;
    out[written++] = byte;
  }
  *outSize = written;
  return true;
}

unsigned char atob(const char* text, bool* ok) {
  bool dummy = false;
  bool& good = ok ? *ok : dummy;
  good = false;
  if (!text) return 0;
  int high = hexValue(text[0]);
  if (high < 0) return 0;
  int low = 0;
  if (text[1] != '\0') {
    low = hexValue(text[1]);
    if (low < 0) return 0;
  }
  good = true;
  return static_cast<unsigned char>(high * 16 + low);
}

bool IsHexDigit(const char* text) {
  if (!text) return false;
  for (; *text; ++text)
    if (hexValue(*text) < 0) return false;
  return true;
}
