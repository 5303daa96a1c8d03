// A login against the test appliance with a front end that answers the core's questions from a
// script: for the exchanges that follow the login's first answer (second factors, device
// registration).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/front_end.h"
#include "core/base/ossl_ptr.h"
#include "core/base/secret_buffer.h"
#include "core/client/settings.h"
#include "core/profiles/password_protection.h"
#include "core/session/login.h"
#include "core/session/tls_channel.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace cvtest {

class ScriptedFrontEnd : public FrontEnd {
 public:
  struct Asked {
    Question question;
    std::string message;
    bool operator==(const Asked&) const = default;
  };

  std::deque<std::optional<std::string>> answers;  // nullopt: the user gives no answer
  std::vector<Asked> asked;
  std::vector<std::string> statements;  // device-registration statements shown
  bool acceptStatement = false;
  std::vector<std::string> authFailures;
  std::vector<std::string> remediations;

  bool askSecret(Question q, const char* message, SecretBuffer& answer) override {
    asked.push_back({q, message});
    std::optional<std::string> next;
    if (!answers.empty()) {
      next = answers.front();
      answers.pop_front();
    }
    if (!next) return false;
    answer.assign(*next);
    return true;
  }
  bool acceptDeviceRegistration(const char* statement) override {
    statements.emplace_back(statement);
    return acceptStatement;
  }
  void notifyAuthFailure(const char* message) override { authFailures.emplace_back(message); }
  void openRemediationPage(const char* server) override { remediations.emplace_back(server); }
};

// "session-token" and its cookie form.
inline constexpr std::string_view kToken = "session-token";
inline constexpr const char* kTokenCookie = "c2Vzc2lvbi10b2tlbg==";

inline std::string plainToken(const SessionToken& token) {
  std::optional<SecretBuffer> p = unprotectSecret(token.protectedBytes());
  return p ? std::string(p->view()) : std::string("<undecryptable>");
}

// A POST as the client writes it, with the session cookie `cookie` when given.
inline std::string formPost(const std::string& path, const std::string& host, const std::string& body,
                            const char* cookie = nullptr) {
  return "POST " + path + " HTTP/1.0\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "User-Agent: " + std::string(kCvUserAgent) + "\r\n"
         "Host: " + host + "\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n"
         "Cache-Control: no-cache\r\n"
         "X-ZN-pda: true\r\n" +
         (cookie ? std::string("Cookie: swap=") + cookie + "\r\n" : std::string()) + "\r\n" + body;
}

// The appliance ends the connection without an answer (a TCP close without a TLS close).
inline Exchange noAnswer() {
  Exchange e = Exchange::raw("");
  e.end = Exchange::End::TcpClose;
  return e;
}

inline std::string setCookie(const char* cookie) { return std::string("Set-Cookie: swap=") + cookie + "; path=/"; }

class LoginExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trustTestCa();
    ctx_.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx_);
    setFrontEnd(&fe_);
    gPDARequired = false;
    destination_ = appliance_.destination();
  }
  void TearDown() override { setFrontEnd(nullptr); }

  // One login as jane/secret in LocalDomain; what it printed goes to out_.
  int login() {
    std::optional<SecretBuffer> pw = protectSecret("secret");
    EXPECT_TRUE(pw);
    std::string user = "jane", domain = "LocalDomain";
    testing::internal::CaptureStdout();
    int result = loginToSslvpn(ctx_.get(), destination_.data(), user.data(), pw->data(), pw->size(), domain.data(),
                               nullptr, &token_, 5);
    out_ = testing::internal::GetCapturedStdout();
    return result;
  }

  // The head of the i-th request must carry the session cookie `cookie`, the body is returned.
  std::string bodyWithCookie(size_t i, const char* cookie) {
    RecordedRequest r = appliance_.request(i);
    EXPECT_NE(r.head.find(std::string("\r\nCookie: swap=") + cookie + "\r\n"), std::string::npos) << r.head;
    return r.body;
  }

  HomeDir home_;
  TestAppliance appliance_;
  SslCtxPtr ctx_;
  ScriptedFrontEnd fe_;
  std::string destination_;
  SessionToken token_;
  std::string out_;
};

}  // namespace cvtest
