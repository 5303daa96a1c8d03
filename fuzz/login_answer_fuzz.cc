// The login answer: what the appliance says about second factors, password expiry and device
// registration, and the session cookie; and the session identifier a front end may hand over
// instead of a login.
//
// The input is the raw answer; its first line (without CR LF) is also used as a session identifier.
//
// Properties:
//  - every output is what the header model gives, cut to the output's size and terminated, and an
//    output whose header is missing keeps its default (numbers) or its earlier content (texts);
//  - the protected token decrypts to the "swap" cookie's Base64 value (at most 127 characters)
//    decoded and cut at its first zero byte, and exists exactly when that is not empty;
//  - the cookie a second-factor answer carries (read by hand) and a protected session identifier
//    decrypt to all their decoded bytes, zero bytes included, and exist exactly when there is at
//    least one.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/client/settings.h"
#include "core/profiles/password_protection.h"
#include "core/session/http.h"
#include "core/session/login.h"
#include "core/session/login_answer.h"
#include "core/session/second_factor.h"
#include "core/session/session_token.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/models.h"

namespace {

using namespace fuzzmodel;

std::string plainOf(const SessionToken& token) {
  std::optional<SecretBuffer> plain = unprotectSecret(token.protectedBytes());
  FUZZ_CHECK(plain.has_value());
  return std::string(plain->view());
}

void checkText(const char* out, const std::string& text, const char* header, const char* before) {
  FUZZ_CHECK(memchr(out, '\0', kLoginTextSize) != nullptr);
  const std::optional<std::string> value = fuzzmodel::header(text, header);
  FUZZ_CHECK_EQ(std::string(out), value ? cut(*value, kLoginTextSize - 1) : std::string(before));
}

int numberOr(const std::string& text, const char* name, int otherwise) {
  const std::optional<std::string> value = header(text, name);
  return value ? atoi(cut(*value, 127).c_str()) : otherwise;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::quietStdout(), true);
  (void)quiet;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const std::string text(answer.c_str());
  HttpRes res;
  res.content.assign(answer);

  // What the outputs held before, as the login leaves them between its steps.
  static constexpr const char* kBefore = "earlier";
  char message[kLoginTextSize], rsaState[kLoginTextSize], geobot[kLoginTextSize];
  for (char* out : {message, rsaState, geobot}) snprintf(out, kLoginTextSize, "%s", kBefore);
  int scheme = -1, status = -1;
  gPwdExpDays = 17;
  gUserMayChangePassword = true;
  gPDARequired = false;
  login_internal::readLoginAnswer(&res, &scheme, message, &status, rsaState, geobot);

  checkText(geobot, text, "X-ZN-geobot:", kBefore);
  checkText(message, text, "X-ZN-message:", kBefore);
  checkText(rsaState, text, "X-ZN-rsastate:", kBefore);
  FUZZ_CHECK_EQ(scheme, numberOr(text, "X-ZN-tf:", 0));
  FUZZ_CHECK_EQ(status, numberOr(text, "X-ZN-tfresult:", 0));
  FUZZ_CHECK_EQ(gPwdExpDays, numberOr(text, "X-ZN-pwdexpdays:", kNoPasswordExpiry));
  FUZZ_CHECK_EQ(gUserMayChangePassword, numberOr(text, "X-ZN-maychangepwd:", 1) != 0);
  const std::optional<std::string> pda = header(text, "X-ZN-pda:");
  FUZZ_CHECK_EQ(gPDARequired, pda && cut(*pda, 127) == "pdarequired");

  // The session cookie.
  const std::optional<std::string> swap = cookie(text, "swap");
  std::string decoded = swap ? base64Decode(cut(*swap, 127)) : std::string();
  decoded = decoded.substr(0, decoded.find('\0'));
  const std::optional<SessionToken> token = get_encrypted_swap_cookie(&res);
  FUZZ_CHECK_EQ(token.has_value(), !decoded.empty());
  if (token) FUZZ_CHECK_EQ(plainOf(*token), decoded);

  // The cookie of a second-factor answer read by hand: "swap=" anywhere after the first
  // "Set-Cookie:", up to a ";" that must follow; every decoded byte counts.
  {
    std::optional<std::string> value;
    const size_t line = text.find("Set-Cookie:");
    const size_t key = line == std::string::npos ? line : text.find("swap=", line);
    const size_t end = key == std::string::npos ? key : text.find(';', key + 5);
    if (end != std::string::npos) value = text.substr(key + 5, end - key - 5);
    const std::string bytes = value ? base64Decode(*value) : std::string();
    SessionToken fetched;
    FUZZ_CHECK_EQ(fetch_cookie(text.c_str(), &fetched), bytes.empty() ? 0 : 1);
    if (!bytes.empty()) FUZZ_CHECK_EQ(plainOf(fetched), bytes);
  }

  // The first line as a session identifier: every decoded byte counts.
  const std::string sessionId = text.substr(0, text.find_first_of("\r\n"));
  const std::string wanted = base64Decode(sessionId);
  const std::optional<SessionToken> taken = SessionToken::fromBase64(sessionId.c_str(), false);
  FUZZ_CHECK_EQ(taken.has_value(), !wanted.empty());
  if (taken) {
    FUZZ_CHECK(!taken->empty());
    FUZZ_CHECK_EQ(plainOf(*taken), wanted);
  }
  return 0;
}
