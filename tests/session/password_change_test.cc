/*
 * Exercises send_pass_change and changePassword against a local test appliance. Each test queues
 * one scripted answer and runs a change through the fixture's change() helper. It then checks the
 * return code, the message buffer, the captured stdout and, where needed, the request text the
 * appliance recorded. SetUp trusts the test CA, builds the SSL context and shortens the global
 * timeout so that missing answers fail quickly. TearDown puts the timeout back to 30.
 */
#include "core/session/password_change.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/ossl_ptr.h"
#include "core/client/settings.h"
#include "core/session/tls_channel.h"
#include "tests/session/login_exchange_fixture.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace {

using cvtest::Exchange;

class PasswordChange : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::trustTestCa();
    ctx_.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx_);
    destination_ = appliance_.destination();
    // A short timeout keeps the no-answer and too-late cases from stalling; TearDown restores 30
    // for whatever runs next.
    gTimeout = 5;
  }
  void TearDown() override { gTimeout = 30; }

  // One change on a connection of our own (or on the function's own with `ownConnection`).
  int change(Exchange answer, bool ownConnection = false) {
    appliance_.add(std::move(answer));
    // Presetting the buffer lets a test tell a message written by the function from one it never
    // touched.
    snprintf(message_, sizeof message_, "%s", "untouched");
    SslConnPtr conn;
    // With ownConnection the pointer stays null, so send_pass_change receives no connection and
    // has to open one itself.
    if (!ownConnection) {
      conn.reset(get_ssl_conn(ctx_.get(), destination_.c_str()));
      EXPECT_TRUE(conn);
    }
    // Capturing only around the call leaves out_ holding exactly what the change printed.
    testing::internal::CaptureStdout();
    int result = send_pass_change(conn.get(), destination_.c_str(), "jane doe", "Local Domain", "old&pw", "n3w pw=1",
                                  message_);
    out_ = testing::internal::GetCapturedStdout();
    return result;
  }

  cvtest::HomeDir home_;
  cvtest::TestAppliance appliance_;
  SslCtxPtr ctx_;
  std::string destination_;
  char message_[kPasswordChangeMessageSize] = {};
  std::string out_;
};

TEST_F(PasswordChange, SendsTheCredentialsEncodedAndNoCookie) {
  EXPECT_EQ(change(Exchange::reply(200, "OK", {"X-ZN-message: Password changed"})), 0);
  EXPECT_STREQ(message_, "Password changed");
  ASSERT_TRUE(appliance_.waitForRequests(1));
  // Each field is percent-encoded (space as %20, & as %26, = as %3D), the new password goes twice,
  // and formPost gets no cookie argument.
  const std::string body =
      "fromSAC=1&username=jane%20doe&domain=Local%20Domain&oldPass=old%26pw&newPass1=n3w%20pw%3D1&newPass2=n3w%20pw%3D1";
  EXPECT_EQ(appliance_.request(0).text(), cvtest::formPost("/cgi-bin/loginChangePass", destination_, body));
}

TEST_F(PasswordChange, Outcomes) {
  struct Case {
    const char* name;
    Exchange answer;
    int result;
    const char* message;
    const char* printed;
  };
  // Result 0 means changed, 2 is the X-PWD-change value the appliance refused with, and 1 covers a
  // missing answer or a non-200 status.
  const Case cases[] = {
      {"changed, no result header", Exchange::reply(200, "OK", {"X-ZN-message: Done"}), 0, "Done", ""},
      {"changed, no message", Exchange::reply(200, "OK", {"X-PWD-change: 0"}), 0, "", ""},
      {"refused by the appliance", Exchange::reply(200, "OK", {"X-PWD-change: 2", "X-ZN-message: Too short"}), 2,
       "Too short", ""},
      {"no answer", cvtest::noAnswer(), 1, "Error: No response received", "Error getting response\n\n"},
      {"server error", Exchange::reply(500, "Internal Server Error"), 1, "Server returned response code 500\n",
       "Server returned response code 500\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(change(c.answer), c.result);
    EXPECT_STREQ(message_, c.message);
    // An empty expectation means nothing at all may be printed; otherwise the text only has to
    // appear somewhere in the output.
    if (*c.printed == '\0') {
      EXPECT_EQ(out_, "");
    } else {
      EXPECT_NE(out_.find(c.printed), std::string::npos) << out_;
    }
  }
}

// Without a connection the change makes its own, and its answer waits only as long as -t says.
TEST_F(PasswordChange, OwnConnectionHonoursTheTimeout) {
  EXPECT_EQ(change(Exchange::reply(200, "OK", {"X-ZN-message: Done"}), true), 0);
  EXPECT_STREQ(message_, "Done");

  gTimeout = 1;
  // The answer arrives after the one-second timeout, so the call gives up with 1 and the
  // no-response message.
  EXPECT_EQ(change(Exchange::tooLate(Exchange::reply(200, "OK", {"X-ZN-message: Too late"})), true), 1);
  EXPECT_STREQ(message_, "Error: No response received");
}

TEST_F(PasswordChange, UntrustedApplianceGetsNoPasswords) {
  // The certificate's name does not match, so the handshake fails; the empty recorded text shows
  // that no request bytes, and so no passwords, reached it.
  cvtest::TestAppliance untrusted(cvtest::CertKind::WrongName);
  destination_ = untrusted.destination();
  EXPECT_EQ(change(Exchange::reply(200, "OK"), true), 1);
  EXPECT_STREQ(message_, "untouched");
  ASSERT_TRUE(untrusted.waitForRequests(1));
  EXPECT_EQ(untrusted.request(0).text(), "");

  // The same refusal through changePassword is reported as kPasswordChangeNoConnection.
  EXPECT_EQ(changePassword(ctx_.get(), destination_.c_str(), "u", "d", "o", "n", message_),
            kPasswordChangeNoConnection);
}

}  // namespace
