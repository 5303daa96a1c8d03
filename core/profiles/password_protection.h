// Protection of passwords and other secrets.
//
// In memory, every secret is held AES-256-CBC encrypted under a random 128-byte key made once per
// process (getKeyData), so no plain copy outlives one use. In the profiles file, a profile's password
// is DES-encrypted and hex-encoded under a key text made from the user's identity.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/base/unique_fd.h"
#include "core/base/secret_buffer.h"

inline constexpr int kKeyDataLength = 128;

// The process-wide 128-byte key, random, made on first use.
const unsigned char* getKeyData();
void randomizeBytes(unsigned char* buffer, int length);

// AES-256-CBC with key and IV from EVP_BytesToKey (SHA-1, 5 iterations). nullopt on failure; an
// empty input gives an empty result. The decrypted text is followed by a NUL byte (SecretBuffer).
std::optional<SecretBuffer> aesEncrypt(const char* plain, size_t plainLength, const unsigned char* keyData,
                                       int keyDataLength, const unsigned char* salt);
std::optional<SecretBuffer> aesDecrypt(const unsigned char* cipher, size_t cipherLength,
                                       const unsigned char* keyData, int keyDataLength, const unsigned char* salt);

// The in-memory protection used everywhere: the per-process key, 128 bytes, no salt.
std::optional<SecretBuffer> protectSecret(std::string_view plain);
std::optional<SecretBuffer> unprotectSecret(const unsigned char* cipher, size_t cipherLength);
inline std::optional<SecretBuffer> unprotectSecret(const SecretBuffer& cipher) {
  return unprotectSecret(cipher.bytes(), cipher.size());
}
// The same for ciphertext held as characters (as the front ends hand over a protected password).
inline std::optional<SecretBuffer> unprotectSecret(std::string_view cipher) {
  return unprotectSecret(SecretBuffer(cipher));
}

// Decrypts with the per-process key and returns the Base64 text of the plaintext; nullopt when
// decryption fails.
std::optional<SecretBuffer> decryptAndEncode(const unsigned char* cipher, size_t cipherLength);

// DES-CBC, zero IV, zero-filled last block; upper-case hex text. Null for a null input.
MallocPtr<char> DES_encrypt_string(const char* plain, const char* keyText);
std::optional<SecretBuffer> DES_decrypt_string(const char* hex, const char* keyText);

bool BinaryToString(const unsigned char* data, size_t length, char* out, size_t* outSize);
bool StringToBinary(const char* hex, unsigned char* out, int* outSize);
unsigned char atob(const char* text, bool* ok);
bool IsHexDigit(const char* text);
