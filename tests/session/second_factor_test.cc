/*
 * Tests the second-factor stages of login through LoginExchangeTest. The appliance's first answer
 * names a scheme in X-ZN-tf: 1 asks for a one-time password, 2 for a new PIN, 3 for a system PIN,
 * 4 for the next token and 5 for a challenge. A scripted front end supplies the answers and
 * records each question, authentication failure and remediation. Each test checks login()'s result
 * (1 when a session opened, 3 when the login ended without one), the printed text, the front-end
 * records and the bodies and cookies of the replies sent. fetch_cookie is tested on its own
 * against raw answer text.
 */
#include "core/session/second_factor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/session/tls_channel.h"
#include "tests/session/login_exchange_fixture.h"

namespace {

using cvtest::Exchange;
using cvtest::kTokenCookie;
using cvtest::plainToken;
using cvtest::setCookie;
using Asked = cvtest::ScriptedFrontEnd::Asked;
using Question = FrontEnd::Question;

constexpr const char* kChallengeCookie = "Y2hhbGxlbmdlLXNlc3Npb24=";  // "challenge-session"
constexpr const char* kNextTokenCookie = "dG9rZW4tc2Vzc2lvbg==";     // "token-session"

class SecondFactor : public cvtest::LoginExchangeTest {
 protected:
  // The first answer of a login that opened the session and wants a one-time password.
  void otpLogin(std::vector<std::string> extra = {}) {
    // This answer already opens the session, so the one-time-password replies go out with this
    // cookie.
    std::vector<std::string> headers = {setCookie(kTokenCookie), "X-ZN-tf: 1", "X-ZN-message: Enter your OTP"};
    headers.insert(headers.end(), extra.begin(), extra.end());
    appliance_.add(Exchange::reply(200, "OK", headers));
  }
  // The first answer of a login refused with a second factor `scheme`, in RSA state s1.
  void refusedLogin(int scheme, const char* message) {
    // No cookie is set here. The rsastate comes back as pstate=s1 in the first reply, and each
    // later reply uses the latest rsastate.
    appliance_.add(Exchange::reply(200, "OK",
                                   {"X-ZN-tf: " + std::to_string(scheme), std::string("X-ZN-message: ") + message,
                                    "X-ZN-rsastate: s1"}));
  }
};

TEST_F(SecondFactor, OneTimePasswordIsAskedAgainWithTheNewMessageUntilAccepted) {
  otpLogin();
  // Status 1 asks again with the new message; status 0 accepts the code.
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tfresult: 1", "X-ZN-message: Try the next code"}));
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tfresult: 0", "X-ZN-message: Fine"}));
  fe_.answers = {"111 111", "222222"};

  ASSERT_EQ(login(), 1) << out_;
  EXPECT_EQ(plainToken(token_), cvtest::kToken);
  EXPECT_EQ(fe_.asked, (std::vector<Asked>{{Question::OneTimePassword, "Enter your OTP"},
                                           {Question::OneTimePassword, "Try the next code"}}));
  // One line is printed per code sent, and "Password accepted" only after status 0.
  EXPECT_NE(out_.find("Login successful.\ngot otp pass from java\ngot otp pass from java\nPassword accepted\n"),
            std::string::npos)
      << out_;
  ASSERT_TRUE(appliance_.waitForRequests(3));
  // The code goes as typed, not encoded.
  EXPECT_EQ(appliance_.request(1).text(),
            cvtest::formPost("/cgi-bin/otpLogin", destination_, "password=111 111", kTokenCookie));
  // The third request also carries the session cookie, with the second code unencoded.
  EXPECT_EQ(bodyWithCookie(2, kTokenCookie), "password=222222");
}

TEST_F(SecondFactor, OneTimePasswordFailuresEndTheLogin) {
  struct Case {
    const char* name;
    std::vector<std::string> firstExtra;  // added to the login's first answer
    std::optional<Exchange> otpAnswer;    // none: no one-time-password request is expected
    std::optional<std::string> code;      // the user's answer
    std::vector<std::string> authFailures;
    const char* printed;
  };
  // Status 3 prints the message. A missing status reports the message, or "Authentication failed."
  // when it is absent too. A server error or no answer reports the first answer's message. No code
  // means no one-time-password request, and status 2 in the first answer ends the login before
  // anything is asked.
  const Case cases[] = {
      {"refused with status 3", {}, Exchange::reply(200, "OK", {"X-ZN-tfresult: 3", "X-ZN-message: Code expired"}),
       "1", {}, "got otp pass from java\nCode expired\n"},
      {"status missing", {}, Exchange::reply(200, "OK", {"X-ZN-message: Bad code"}), "1", {"Bad code"}, ""},
      {"status and message missing", {}, Exchange::reply(200, "OK"), "1", {"Authentication failed."}, ""},
      {"server error", {}, Exchange::reply(500, "Internal Server Error"), "1", {"Enter your OTP"},
       "Server returned response code 500\n\n"},
      {"no answer", {}, cvtest::noAnswer(), "1", {"Enter your OTP"}, "Error getting response\n"},
      {"user gives no code", {}, std::nullopt, std::nullopt, {}, "failed to get password from java\n"},
      {"already refused by the first answer", {"X-ZN-tfresult: 2"}, std::nullopt, "1", {"Enter your OTP"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The front end is reset for each case, and requests are counted from before so that each case
    // sees only its own.
    fe_ = cvtest::ScriptedFrontEnd();
    fe_.answers = {c.code};
    const size_t before = appliance_.requests().size();
    otpLogin(c.firstExtra);
    if (c.otpAnswer) appliance_.add(*c.otpAnswer);
    EXPECT_EQ(login(), 3);
    EXPECT_EQ(fe_.authFailures, c.authFailures);
    EXPECT_NE(out_.find(c.printed), std::string::npos) << out_;
    EXPECT_EQ(out_.find("Password accepted"), std::string::npos) << out_;
    ASSERT_TRUE(appliance_.waitForRequests(before + (c.otpAnswer ? 2 : 1)));
    // Exactly one request when no one-time password is sent, two when it is.
    EXPECT_EQ(appliance_.requests().size(), before + (c.otpAnswer ? 2 : 1));
  }
}

// A challenge whose answer opens the session and goes on with a one-time password: the cookie of
// that answer is the session the one-time password is sent in.
TEST_F(SecondFactor, ChallengeAnswerWithACookieThenOneTimePassword) {
  refusedLogin(5, "What is your favourite colour?");
  appliance_.add(Exchange::reply(
      200, "OK", {setCookie(kChallengeCookie), "X-ZN-tf: 1", "X-ZN-tfresult: 0", "X-ZN-message: Now your OTP"}));
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tfresult: 0"}));
  fe_.answers = {"blue&green", "424242"};

  ASSERT_EQ(login(), 1) << out_;
  EXPECT_EQ(plainToken(token_), "challenge-session");
  EXPECT_EQ(fe_.asked, (std::vector<Asked>{{Question::Challenge, "What is your favourite colour?"},
                                           {Question::OneTimePassword, "Now your OTP"}}));
  ASSERT_TRUE(appliance_.waitForRequests(3));
  const cvtest::RecordedRequest challenge = appliance_.request(1);
  // The challenge reply is a POST to userLogin without a cookie, and the answer goes unencoded
  // even with an '&'.
  EXPECT_EQ(challenge.head.rfind("POST /cgi-bin/userLogin HTTP/1.0\r\n", 0), 0u) << challenge.head;
  EXPECT_EQ(challenge.head.find("Cookie:"), std::string::npos) << challenge.head;
  // The token comes from the challenge answer's cookie, because the first answer set none.
  EXPECT_EQ(challenge.body, "radiusReply=blue&green&pstate=s1&state=RADIUSCHALLENGE&username=jane&domain=LocalDomain");
  EXPECT_EQ(bodyWithCookie(2, kChallengeCookie), "password=424242");
  EXPECT_NE(out_.find("Password accepted\n"), std::string::npos) << out_;
}

TEST_F(SecondFactor, ChallengeOutcomes) {
  struct Case {
    const char* name;
    std::vector<Exchange> answers;
    int result;
    std::vector<std::string> asked;  // the messages shown with each question
    std::vector<std::string> authFailures;
    std::vector<std::string> bodies;  // of the challenge replies
    size_t remediations = 0;
  };
  // The second reply carries pstate s2 because the answer before it changed the rsastate.
  const std::string second = "radiusReply=r2&pstate=s2&state=RADIUSCHALLENGE&username=jane&domain=LocalDomain";
  const std::string first = "radiusReply=r1&pstate=s1&state=RADIUSCHALLENGE&username=jane&domain=LocalDomain";
  // An accepted answer opens a session only when it sets the cookie. A geo-IP header turns an
  // otherwise opened session into a failure with the header's text and one remediation.
  const Case cases[] = {
      {"session opened, no further factor",
       {Exchange::reply(200, "OK", {setCookie(kChallengeCookie), "X-ZN-tf: 0", "X-ZN-tfresult: 0"})},
       1, {"Challenge?"}, {}, {first}},
      {"another challenge in a new state",
       {Exchange::reply(200, "OK", {"X-ZN-tf: 5", "X-ZN-tfresult: 1", "X-ZN-message: And now?",
                                    "X-ZN-rsastate: s2"}),
        Exchange::reply(200, "OK", {setCookie(kChallengeCookie), "X-ZN-tf: 0", "X-ZN-tfresult: 0"})},
       1, {"Challenge?", "And now?"}, {}, {first, second}},
      {"refused", {Exchange::reply(200, "OK", {"X-ZN-tfresult: 2", "X-ZN-message: Wrong answer"})},
       3, {"Challenge?"}, {"Wrong answer"}, {first}},
      {"accepted without opening a session", {Exchange::reply(200, "OK", {"X-ZN-tf: 0", "X-ZN-tfresult: 0"})},
       3, {"Challenge?"}, {"Authentication failed."}, {first}},
      {"geo-IP block", {Exchange::reply(200, "OK", {"X-ZN-geobot: Blocked here", "X-ZN-tf: 0", "X-ZN-tfresult: 0",
                                                    setCookie(kChallengeCookie)})},
       3, {"Challenge?"}, {"Blocked here"}, {first}, 1},
      {"no answer", {cvtest::noAnswer()}, 3, {"Challenge?"}, {}, {first}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fe_ = cvtest::ScriptedFrontEnd();
    fe_.answers = {"r1", "r2"};
    const size_t before = appliance_.requests().size();
    refusedLogin(5, "Challenge?");
    for (const Exchange& e : c.answers) appliance_.add(e);
    EXPECT_EQ(login(), c.result) << out_;
    std::vector<std::string> asked;
    for (const Asked& a : fe_.asked) {
      EXPECT_EQ(a.question, Question::Challenge);
      asked.push_back(a.message);
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(fe_.authFailures, c.authFailures);
    EXPECT_EQ(fe_.remediations.size(), c.remediations);
    // The token is checked only when the login succeeded.
    if (c.result == 1) {
      EXPECT_EQ(plainToken(token_), "challenge-session");
    }
    // Waits for the login request plus one request per challenge reply, then compares those bodies
    // in order.
    ASSERT_TRUE(appliance_.waitForRequests(before + 1 + c.bodies.size()));
    for (size_t i = 0; i < c.bodies.size(); ++i) EXPECT_EQ(appliance_.request(before + 1 + i).body, c.bodies[i]);
  }
}

// The system PIN is replied to while the appliance repeats scheme 3; scheme 2 then asks for a PIN of
// the user's own. The login ends either way, with the appliance's last text.
TEST_F(SecondFactor, SystemPinRepeatsThenSwitchesToANewPin) {
  refusedLogin(3, "Your new PIN is 4321");
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tf: 3", "X-ZN-tfresult: 1", "X-ZN-message: Reply again",
                                             "X-ZN-rsastate: s2"}));
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tf: 2", "X-ZN-tfresult: 0", "X-ZN-message: Choose your own PIN",
                                             "X-ZN-rsastate: s3"}));
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tfresult: 0", "X-ZN-message: PIN accepted; log in again"}));
  fe_.answers = {"4321", "4321", "98 76"};

  EXPECT_EQ(login(), 3) << out_;
  EXPECT_EQ(fe_.asked, (std::vector<Asked>{{Question::RsaSystemPin, "Your new PIN is 4321"},
                                           {Question::RsaSystemPin, "Reply again"},
                                           {Question::RsaNewPin, "Choose your own PIN"}}));
  EXPECT_EQ(fe_.authFailures, std::vector<std::string>{"PIN accepted; log in again"});
  ASSERT_TRUE(appliance_.waitForRequests(4));
  const std::string tail = "&state=RSANEWPIN&username=jane&domain=LocalDomain";
  // The system PIN goes twice as sysreply, once per state, and the own PIN goes as both reply and
  // rereply. Every reply carries state=RSANEWPIN and no cookie.
  EXPECT_EQ(appliance_.request(1).body, "sysreply=4321&pstate=s1" + tail);
  EXPECT_EQ(appliance_.request(2).body, "sysreply=4321&pstate=s2" + tail);
  EXPECT_EQ(appliance_.request(3).body, "reply=98 76&rereply=98 76&pstate=s3" + tail);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(appliance_.request(i).head.find("Cookie:"), std::string::npos);
    EXPECT_EQ(appliance_.request(i).head.rfind("POST /cgi-bin/userLogin HTTP/1.0\r\n", 0), 0u);
  }
  // A PIN flow opens no session: the last message is the authentication failure and the token
  // stays empty.
  EXPECT_TRUE(token_.empty());
}

TEST_F(SecondFactor, NewPinIsAskedAgainWhileTheApplianceWantsAnother) {
  refusedLogin(2, "Choose a PIN");
  // Status 1 asks for a new PIN again with the new message, and status 0 ends the login with its
  // text as the failure.
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tfresult: 1", "X-ZN-message: Too short, another"}));
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tfresult: 0", "X-ZN-message: PIN set"}));
  fe_.answers = {"12", "123456"};
  EXPECT_EQ(login(), 3) << out_;
  EXPECT_EQ(fe_.asked, (std::vector<Asked>{{Question::RsaNewPin, "Choose a PIN"},
                                           {Question::RsaNewPin, "Too short, another"}}));
  EXPECT_EQ(fe_.authFailures, std::vector<std::string>{"PIN set"});
}

TEST_F(SecondFactor, NextTokenOpensTheSessionFromTheRawAnswer) {
  refusedLogin(4, "Wait for the next code");
  // A raw answer fixes the exact Set-Cookie text; the X-ZN-pwdexpdays value ends up in
  // gPwdExpDays.
  appliance_.add(Exchange::raw(std::string("HTTP/1.0 200 OK\r\nX-ZN-tfresult: 0\r\nX-ZN-tf: 0\r\nSet-Cookie: swap=") +
                               kNextTokenCookie + "; path=/\r\nX-ZN-pwdexpdays: 7\r\n\r\n"));
  fe_.answers = {"555123"};

  ASSERT_EQ(login(), 1) << out_;
  EXPECT_EQ(plainToken(token_), "token-session");
  EXPECT_EQ(gPwdExpDays, 7);
  EXPECT_EQ(fe_.asked, (std::vector<Asked>{{Question::RsaNextToken, "Wait for the next code"}}));
  ASSERT_TRUE(appliance_.waitForRequests(2));
  const std::string body = "nextcode=555123&pstate=s1&state=RSANEWPIN&username=jane&domain=LocalDomain";
  // Content-Length counts only the body, and a CRLF is sent after it.
  EXPECT_EQ(appliance_.request(1).text(),
            "POST /cgi-bin/userLogin HTTP/1.0\r\n"
            "Accept: */*\r\n"
            "Accept-Language: en-us\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "User-Agent: " + std::string(kCvUserAgent) + "\r\n"
            "Host: " + destination_ + "\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "Cache-Control: no-cache\r\n"
            "\r\n" + body + "\r\n");
}

TEST_F(SecondFactor, NextTokenOutcomes) {
  // fetch_cookie takes no value that lacks its ending semicolon, as the FetchCookie cases show.
  const std::string cookieWithoutSemicolon = std::string("Set-Cookie: swap=") + kNextTokenCookie;
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // raw answer headers, one exchange each
    int result;
    size_t asked;
    std::vector<std::string> authFailures;
    const char* printed;
  };
  const Case cases[] = {
      // The handler goes on with status 0, but without a session the scheme stays 4.
      {"cookie not ended by a semicolon", {"X-ZN-tfresult: 0\r\nX-ZN-tf: 0\r\n" + cookieWithoutSemicolon + "\r\n"},
       3, 1, {}, "Unknown two factor authentication scheme: 4\n"},
      {"asked again",
       {"X-ZN-tfresult: 1\r\nX-ZN-message: Another one\r\n",
        std::string("X-ZN-tfresult: 0\r\nX-ZN-tf: 0\r\nSet-Cookie: swap=") + kNextTokenCookie + ";\r\n"},
       1, 2, {}, ""},
      {"refused", {"X-ZN-tfresult: 2\r\nX-ZN-message: Token refused\r\n"}, 3, 1, {"Token refused"}, ""},
      {"geo-IP block", {"X-ZN-geobot: Blocked here\r\nX-ZN-tfresult: 2\r\n"}, 3, 1, {"Blocked here"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fe_ = cvtest::ScriptedFrontEnd();
    fe_.answers = {"1", "2"};
    refusedLogin(4, "Next code");
    // Each header block becomes its own raw answer, closed by the blank line.
    for (const std::string& headers : c.answers) appliance_.add(Exchange::raw("HTTP/1.0 200 OK\r\n" + headers + "\r\n"));
    EXPECT_EQ(login(), c.result) << out_;
    EXPECT_EQ(fe_.asked.size(), c.asked);
    EXPECT_EQ(fe_.authFailures, c.authFailures);
    EXPECT_NE(out_.find(c.printed), std::string::npos) << out_;
  }
}

TEST(FetchCookie, FromARawAnswer) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> token;
  };
  // The value is taken only after a Set-Cookie: swap= and only up to a semicolon, keeping every
  // decoded byte, NUL included. An empty value, a missing semicolon, null text or no Set-Cookie
  // returns 0.
  const Case cases[] = {
      {"up to the semicolon", "HTTP/1.0 200 OK\r\nSet-Cookie: swap=c2Vzc2lvbi10b2tlbg==; path=/\r\n\r\n",
       "session-token"},
      {"every decoded byte counts", "Set-Cookie: swap=c2VzcwBpb24=;", std::string("sess\0ion", 8)},
      {"no semicolon", "HTTP/1.0 200 OK\r\nSet-Cookie: swap=c2Vzc2lvbi10b2tlbg==\r\n\r\n", std::nullopt},
      {"only before Set-Cookie", "X-Other: swap=c2Vzc2lvbi10b2tlbg==;\r\nSet-Cookie: lang=en\r\n", std::nullopt},
      {"empty value", "Set-Cookie: swap=; path=/\r\n", std::nullopt},
      {"no Set-Cookie", "HTTP/1.0 200 OK\r\nX-ZN-tf: 0\r\n\r\n", std::nullopt},
      {"null text", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Presetting the token shows whether a failed fetch leaves it as it was.
    SessionToken token = SessionToken::fromProtectedBytes(SecretBuffer(std::string_view("previous")));
    EXPECT_EQ(fetch_cookie(c.text, &token), c.token ? 1 : 0);
    // On failure the protected bytes are compared directly, since they must still hold "previous"
    // untouched.
    EXPECT_EQ(c.token ? plainToken(token) : std::string(token.protectedBytes().view()), c.token.value_or("previous"));
  }
}

}  // namespace
