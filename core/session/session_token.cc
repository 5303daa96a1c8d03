/*
 * Builds session tokens by protecting decoded bytes at once, and turns them back into cookie or
 * decoded form on request. fromBase64 decodes the text, optionally cuts it at the first zero and
 * passes the bytes to fromDecoded. fromDecoded protects them and wraps the result through
 * fromProtectedBytes. Empty input or a failed protection gives no token.
 */
#include "core/session/session_token.h"

#include <cstring>

#include "core/client/text_utils.h"
#include "core/profiles/password_protection.h"

std::optional<SessionToken> SessionToken::fromDecoded(std::string_view decoded) {
  if (decoded.empty()) return std::nullopt;
  std::optional<SecretBuffer> protectedBytes = protectSecret(decoded);
  if (!protectedBytes || protectedBytes->empty()) return std::nullopt;
  return fromProtectedBytes(std::move(*protectedBytes));
}

std::optional<SessionToken> SessionToken::fromBase64(const char* text, bool upToFirstZero) {
  MallocPtr<char> decoded;
  int decodedLength = 0;
  DecodeBase64String(text, &decoded, &decodedLength);
  if (!decoded) return std::nullopt;
  size_t length = static_cast<size_t>(decodedLength);
  // For example, decoded bytes "ab\0cd" (length 5) become "ab", while the wipe below still covers
  // all five bytes.
  if (upToFirstZero) length = strnlen(decoded.get(), length);
  std::optional<SessionToken> token = fromDecoded(std::string_view(decoded.get(), length));
  secureWipe(decoded.get(), static_cast<size_t>(decodedLength));
  return token;
}

SessionToken SessionToken::fromProtectedBytes(SecretBuffer bytes) {
  SessionToken token;
  token.protected_ = std::move(bytes);
  return token;
}

std::optional<SecretBuffer> SessionToken::cookieForm() const {
  return decryptAndEncode(protected_.bytes(), protected_.size());
}

std::optional<SecretBuffer> SessionToken::decodedForm() const {
  std::optional<SecretBuffer> plain = unprotectSecret(protected_);
  // The result is cut at the first zero byte.
  if (plain) plain->resize(strnlen(plain->c_str(), plain->size()));  // what is cut off is wiped
  return plain;
}
