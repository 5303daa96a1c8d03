/*
 * Tests the device registration step of login against a scripted appliance. The fixture queues
 * HTTP replies, `login()` runs against them, and each test checks what the front end was shown,
 * the terminal output and the requests the appliance recorded. `urlDecode` and `base64Decode` undo
 * the two layers of the registration body so the sent JSON can be compared. The last two tests
 * call the body builder and the statement finder directly.
 */
#include "core/session/device_registration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/unique_fd.h"
#include "core/client/text_utils.h"
#include "tests/session/login_exchange_fixture.h"

namespace {

using cvtest::Exchange;
using cvtest::kTokenCookie;
using cvtest::setCookie;
namespace internal = device_registration_internal;

// Percent-decoding as the appliance's form parser does it.
std::string urlDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' with fewer than two characters after it is copied literally rather than decoded.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64Decode(const std::string& text) {
  MallocPtr<char> decoded;
  int length = 0;
  DecodeBase64String(text.c_str(), &decoded, &length);
  // A null decode result yields an empty string, so a failed decode shows up as a mismatch in the
  // comparison.
  return decoded ? std::string(decoded.get(), static_cast<size_t>(length)) : std::string();
}

class DeviceRegistration : public cvtest::LoginExchangeTest {
 protected:
  // A login that opened the session and asks for the device to be registered.
  void loginAskingForRegistration() {
    // The session cookie opens the session, and the "pdarequired" header is what makes login go on
    // to the registration request.
    appliance_.add(Exchange::reply(200, "OK", {setCookie(kTokenCookie), "X-ZN-pda: pdarequired"}));
  }
  static Exchange deviceAnswer(const char* state, const char* statement = nullptr) {
    std::vector<std::string> headers = {std::string("X-ZN-pda: ") + state};
    // A second field follows the statement line, so the reply only matches if the statement stops
    // at its CRLF. With no statement the body is empty.
    std::string body = statement ? std::string("pdaStatement=") + statement + "\r\nmore=1\r\n" : std::string();
    return Exchange::reply(200, "OK", headers, body);
  }
};

TEST_F(DeviceRegistration, ApprovedDeviceLogsInWithoutAQuestion) {
  loginAskingForRegistration();
  appliance_.add(deviceAnswer("approved", "Welcome back"));
  ASSERT_EQ(login(), 1) << out_;
  EXPECT_TRUE(fe_.statements.empty());
  EXPECT_TRUE(fe_.authFailures.empty());

  // Request 0 is the login and request 1 is the registration POST.
  ASSERT_TRUE(appliance_.waitForRequests(2));
  const cvtest::RecordedRequest r = appliance_.request(1);
  EXPECT_EQ(r.head.rfind("POST /cgi-bin/registerDevice HTTP/1.0\r\n", 0), 0u) << r.head;
  const std::string body = bodyWithCookie(1, kTokenCookie);
  const std::string prefix = "pdaAction=register&pdajson=";
  ASSERT_EQ(body.rfind(prefix, 0), 0u) << body;
  const std::string encoded = body.substr(prefix.size());
  // Base64's "+", "/" and "=" must reach the appliance's form parser intact.
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
            std::string::npos)
      << encoded;
  EXPECT_EQ(base64Decode(urlDecode(encoded)),
            "{\"os\":\"OSX\",\"deviceid\":\"\",\"detail\":{\"OS Name\":\"\",\"OS version\":\"\"}}");
}

TEST_F(DeviceRegistration, NewDeviceAsksForTheStatement) {
  struct Case {
    const char* name;
    bool accept;
    Exchange decision;  // the appliance's answer to the user's decision
    int result;
    const char* sent;
    std::vector<std::string> authFailures;
  };
  // A rejection reports the appliance's statement when it sends one and a fixed message otherwise.
  // A missing reply to the decision is also a failure, even after accepting.
  const Case cases[] = {
      {"accepted and approved", true, deviceAnswer("approved"), 1, "pdaResult=accept", {}},
      {"rejected, with the appliance's statement", false, deviceAnswer("rejected", "Access denied"), 3,
       "pdaResult=reject", {"Access denied"}},
      {"rejected, no statement", false, deviceAnswer("rejected"), 3, "pdaResult=reject", {"PDA registration failed."}},
      {"accepted, no answer", true, cvtest::noAnswer(), 3, "pdaResult=accept", {"PDA registration failed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The front end is reset for each case, but the appliance's request log keeps growing, hence
    // `before`.
    fe_ = cvtest::ScriptedFrontEnd();
    fe_.acceptStatement = c.accept;
    const size_t before = appliance_.requests().size();
    loginAskingForRegistration();
    appliance_.add(deviceAnswer("new", "Devices are registered with IT"));
    appliance_.add(c.decision);
    EXPECT_EQ(login(), c.result) << out_;
    EXPECT_EQ(fe_.statements, std::vector<std::string>{"Devices are registered with IT"});
    EXPECT_EQ(fe_.authFailures, c.authFailures);
    if (!c.authFailures.empty()) {
      // The failure text appears twice in the output: once bare, then after the "Authentication
      // failure: " prefix.
      EXPECT_NE(out_.find(c.authFailures[0] + "\nAuthentication failure: " + c.authFailures[0] + "\n"),
                std::string::npos)
          << out_;
    }
    // Each case makes three requests (login, registration, decision), so the decision body is at
    // `before + 2`.
    ASSERT_TRUE(appliance_.waitForRequests(before + 3));
    EXPECT_EQ(bodyWithCookie(before + 2, kTokenCookie), c.sent);
  }
}

TEST_F(DeviceRegistration, OtherStatesFailWithTheStatement) {
  loginAskingForRegistration();
  // The statement carries ANSI escape sequences so the test can check how they are shown on the
  // terminal.
  appliance_.add(deviceAnswer("blocked", "Device \x1b[31mblocked\x1b[0m by policy"));
  EXPECT_EQ(login(), 3) << out_;
  EXPECT_TRUE(fe_.statements.empty());
  EXPECT_EQ(fe_.authFailures, std::vector<std::string>{"Device \x1b[31mblocked\x1b[0m by policy"});
  // The terminal gets the text without what could drive it.
  EXPECT_EQ(out_.find('\x1b'), std::string::npos) << out_;
  // Each ESC byte is printed as '?', while the front end still received the raw text.
  EXPECT_NE(out_.find("Authentication failure: Device ?[31mblocked?[0m by policy\n"), std::string::npos) << out_;
  ASSERT_TRUE(appliance_.waitForRequests(2));
  // Exactly two requests were made, so no decision is sent for a state other than "new" or
  // "approved".
  EXPECT_EQ(appliance_.requests().size(), 2u);
}

// Base64's own "+", "/" and "=" would change meaning in a form body: they are percent-encoded.
TEST(DeviceRegistrationBody, Base64ThenUrlEncoded) {
  // The bytes 0xFB 0xFF encode to "+/8=" in Base64, and percent-encoding then turns '+', '/' and
  // '=' into %2B, %2F and %3D.
  EXPECT_EQ(internal::registrationBody("\xfb\xff"), "pdaAction=register&pdajson=%2B%2F8%3D");
  EXPECT_EQ(internal::registrationBody(""), "pdaAction=register&pdajson=");
}

TEST(DeviceStatement, Found) {
  struct Case {
    const char* answer;
    std::optional<std::string> statement;
  };
  // The statement is found in a header too, and it ends at CRLF or at the end of the text. An
  // empty value is found as "", not as nullopt. Without the exact "pdaStatement=" key nothing is
  // found.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\npdaStatement=Be nice\r\nnext", "Be nice"},
      {"HTTP/1.0 200 OK\r\nX-Note: pdaStatement=In a header\r\n\r\n", "In a header"},
      {"HTTP/1.0 200 OK\r\n\r\npdaStatement=To the end", "To the end"},
      {"HTTP/1.0 200 OK\r\n\r\npdaStatement=\r\n", ""},
      {"HTTP/1.0 200 OK\r\n\r\nstatement=none", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::optional<std::string_view> found = internal::findStatement(c.answer);
    // Presence is compared first, so `*c.statement` is only read when both sides hold a value.
    ASSERT_EQ(found.has_value(), c.statement.has_value());
    if (found) {
      EXPECT_EQ(*found, *c.statement);
    }
  }
}

}  // namespace
