// The session token: the appliance's "swap" cookie, Base64-decoded.
//
// It never exists in plain form longer than one use: from the login to the logout of one connection
// attempt it is held protected (protectSecret, the per-process key). Each use asks for the form it
// needs: requests carry its cookie form, the tunnel-opening request its decoded form; either is
// wiped when the caller lets it go.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/secret_buffer.h"

class SessionToken {
 public:
  SessionToken() = default;
  SessionToken(SessionToken&&) noexcept = default;
  SessionToken& operator=(SessionToken&&) noexcept = default;
  SessionToken(const SessionToken&) = delete;
  SessionToken& operator=(const SessionToken&) = delete;

  // The token for the decoded bytes `decoded`. Nullopt when there is nothing to protect or the
  // protection failed: an appliance that clears the cookie ("swap=;") has not opened a session.
  [[nodiscard]] static std::optional<SessionToken> fromDecoded(std::string_view decoded);
  // The token for Base64 `text`. A cookie counts only up to the first zero byte it decodes to
  // (`upToFirstZero`), a session identifier given by the GUI with all its bytes.
  [[nodiscard]] static std::optional<SessionToken> fromBase64(const char* text, bool upToFirstZero);

  [[nodiscard]] bool empty() const { return protected_.empty(); }
  // Wipes the token; it is empty afterwards.
  void clear() { protected_.clear(); }

  // The Base64 text that the "swap" cookie of a request carries (empty for the empty token, which
  // a failed login leaves); nullopt when the token cannot be decrypted.
  [[nodiscard]] std::optional<SecretBuffer> cookieForm() const;
  // The decoded token up to its first zero byte, as the tunnel-opening request carries it; nullopt
  // when the token cannot be decrypted.
  [[nodiscard]] std::optional<SecretBuffer> decodedForm() const;

  // The protected bytes themselves (never the token in the clear).
  [[nodiscard]] const SecretBuffer& protectedBytes() const { return protected_; }
  // A token made from protected bytes as they are, e.g. bytes that were never a token.
  [[nodiscard]] static SessionToken fromProtectedBytes(SecretBuffer bytes);

 private:
  SecretBuffer protected_;
};
