/*
 * Tests the login, the credential check, cookie extraction and the logout against a local TLS test
 * appliance that records each request it receives. Before each test, LoginTest installs a
 * recording front end and clears gPDARequired; afterwards it removes the front end. Each test
 * queues the appliance's scripted answers, runs a login with standard output captured into out_,
 * and checks several things: the return code, the printed text, the front-end events, globals such
 * as gPwdExpDays, and the session token. The token is held only in protected form and is read back
 * through plain(). LogoutTest reuses the fixture to send logout requests that carry a known token.
 */
#include "core/session/login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/front_end.h"
#include "core/base/ossl_ptr.h"
#include "core/base/unique_fd.h"
#include "core/client/settings.h"
#include "core/profiles/password_protection.h"
#include "core/session/http.h"
#include "core/session/tls_channel.h"
#include "tests/support/openssl_server.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace {

using cvtest::Exchange;

// "session-token" and its Base64 form.
constexpr std::string_view kToken = "session-token";
constexpr const char* kTokenCookie = "c2Vzc2lvbi10b2tlbg==";

// Unprotects the token's stored bytes; if they cannot be unprotected the result is a marker
// string, so a failed comparison shows a readable value.
std::string plain(const SessionToken& token) {
  std::optional<SecretBuffer> p = unprotectSecret(token.protectedBytes());
  return p ? std::string(p->view()) : std::string("<undecryptable>");
}

// Records what the login tells the front end, in order.
class RecordingFrontEnd : public FrontEnd {
 public:
  // Every callback in the order it happened, each prefixed by its kind, so tests can check
  // ordering across different kinds of callback.
  std::vector<std::string> events;
  std::vector<std::string> authFailures;
  int passwordChangeOffers = 0;
  bool changePassword = false;
  // Runs inside offerPasswordChange, while the login is still waiting for the offer's result.
  std::function<void()> onOffer;

  void notifyAuthFailure(const char* message) override {
    authFailures.emplace_back(message);
    events.push_back("auth failure: " + std::string(message));
  }
  void openRemediationPage(const char* server) override { events.push_back("remediation: " + std::string(server)); }
  // The return value tells the login whether the user changed the password; with true the tests
  // expect a relaunch or a result of 3 in place of success.
  bool offerPasswordChange(const char* user, const char* domain, const PasswordChange& change) override {
    ++passwordChangeOffers;
    events.push_back("password change: " + std::string(user) + " " + domain);
    EXPECT_TRUE(change) << "the offer comes with the exchange that makes the change";
    if (onOffer) onOffer();
    return changePassword;
  }
};

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::trustTestCa();
    ctx_.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx_);
    // The front end is set by address; later tests reassign fe_ in place, which keeps that address
    // valid.
    setFrontEnd(&fe_);
    // gPDARequired is a process-wide global that a login can set, so it is cleared here to keep
    // one test's registration state out of the next.
    gPDARequired = false;
    destination_ = appliance_.destination();
  }
  void TearDown() override { setFrontEnd(nullptr); }

  // One login with the given credentials; the printed text goes to out_.
  int login(const char* user = "jane", const char* password = "secret", const char* domain = "LocalDomain",
            const char* sessionId = nullptr) {
    std::optional<SecretBuffer> pw = protectSecret(password);
    EXPECT_TRUE(pw);
    std::string u = user, d = domain;
    std::string sid = sessionId ? sessionId : "";
    if (captureStdout_) testing::internal::CaptureStdout();
    int result = loginToSslvpn(ctx_.get(), destination_.data(), u.data(), pw->data(), pw->size(), d.data(),
                               sessionId ? sid.data() : nullptr, &token_, timeout_);
    if (captureStdout_) out_ = testing::internal::GetCapturedStdout();
    return result;
  }

  cvtest::HomeDir home_;
  cvtest::TestAppliance appliance_;
  SslCtxPtr ctx_;
  RecordingFrontEnd fe_;
  std::string destination_;
  SessionToken token_;
  std::string out_;
  bool captureStdout_ = true;
  // This is the login's own time-out in seconds; the silent-appliance test lowers it to 1.
  int timeout_ = 5;
};

TEST_F(LoginTest, SuccessProtectsTheCookieAndSendsTheExactRequest) {
  // These are stale values of the kind left by an earlier login; an answer that announces neither
  // resets them, to false and to kNoPasswordExpiry.
  gUserMayChangePassword = true;  // left over from an earlier login
  gPwdExpDays = 3;
  appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kTokenCookie + "; path=/"}));

  ASSERT_EQ(login(), 1) << out_;
  EXPECT_EQ(plain(token_), kToken);
  // The protected bytes must not contain the plain token anywhere.
  EXPECT_EQ(token_.protectedBytes().view().find(kToken), std::string_view::npos);
  EXPECT_EQ(out_, "Connecting to " + destination_ + "...\nConnected.\nLogging in...\nLogin successful.\n");
  EXPECT_FALSE(gUserMayChangePassword);
  EXPECT_EQ(gPwdExpDays, kNoPasswordExpiry);
  EXPECT_TRUE(fe_.events.empty());

  ASSERT_TRUE(appliance_.waitForRequests(1));
  // The form fields are sent in the order username, password, domain, then login=true.
  const std::string body = "username=jane&password=secret&domain=LocalDomain&login=true";
  EXPECT_EQ(appliance_.request(0).text(),
            "POST /cgi-bin/userLogin HTTP/1.0\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "User-Agent: " + std::string(kCvUserAgent) + "\r\n"
            "Host: " + destination_ + "\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "Cache-Control: no-cache\r\n"
            "X-ZN-pda: true\r\n"
            "\r\n" + body);
}

TEST_F(LoginTest, CredentialsArePercentEncoded) {
  appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kTokenCookie}));
  // Each field is percent-encoded: space becomes %20, '@' %40, '&' %26, '=' %3D and '%' %25. This
  // keeps a value from adding or splitting form fields.
  ASSERT_EQ(login("jane doe@corp", "p@ss word&x=1%", "Local Domain"), 1) << out_;
  ASSERT_TRUE(appliance_.waitForRequests(1));
  EXPECT_EQ(appliance_.request(0).body,
            "username=jane%20doe%40corp&password=p%40ss%20word%26x%3D1%25&domain=Local%20Domain&login=true");
}

// Refused first steps: the text told to the user, through the front end and on standard output.
TEST_F(LoginTest, RefusalsAreReportedAsAuthenticationFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    const char* message;
    int offers;  // password-change offers expected
  };
  // No case sets a cookie, so each is a refusal returning 3. With no X-ZN-message the text falls
  // back to "Authentication failed.". The message is printed verbatim, never used as a format.
  // X-ZN-pwdexpdays: -1 replaces any message; without X-ZN-maychangepwd: 1 the text adds "contact
  // your administrator", and with it exactly one change is offered. An unknown X-ZN-tf value falls
  // back to the message.
  const Case cases[] = {
      {"appliance message", {"X-ZN-tf: 0", "X-ZN-message: Invalid user name or password"},
       "Invalid user name or password", 0},
      {"no message", {"X-ZN-tf: 0"}, "Authentication failed.", 0},
      {"message is not a format", {"X-ZN-message: 100%s %n%d done"}, "100%s %n%d done", 0},
      {"expired, may not change", {"X-ZN-pwdexpdays: -1", "X-ZN-message: ignored"},
       "Login failed - you must change your password.  Please contact your administrator.", 0},
      {"expired, may change", {"X-ZN-pwdexpdays: -1", "X-ZN-maychangepwd: 1"},
       "Login failed - you must change your password.", 1},
      {"unknown scheme falls back to the message", {"X-ZN-tf: 9", "X-ZN-message: Denied"}, "Denied", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case; assigning in place keeps the address that SetUp handed to
    // setFrontEnd.
    fe_ = RecordingFrontEnd();
    appliance_.add(Exchange::reply(200, "OK", c.headers));
    EXPECT_EQ(login(), 3);
    EXPECT_EQ(fe_.authFailures, std::vector<std::string>{c.message});
    EXPECT_NE(out_.find("Authentication failure: " + std::string(c.message) + "\n"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("Login successful."), std::string::npos);
    EXPECT_EQ(fe_.passwordChangeOffers, c.offers);
    EXPECT_TRUE(token_.empty());
  }
}

TEST_F(LoginTest, MissingAnswerIsAnAuthenticationFailure) {
  // A connection closed with no answer reads as a refusal with no message.
  appliance_.add(Exchange::raw(""));  // closes without answering
  EXPECT_EQ(login(), 3);
  EXPECT_EQ(fe_.authFailures, std::vector<std::string>{"Authentication failed."});
}

// The login returns instead of ending the process; the front end starts over (the command line
// ends with status 0).
TEST_F(LoginTest, ExpiredPasswordChangedByTheUserAsksToStartOver) {
  fe_.changePassword = true;
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-pwdexpdays: -1", "X-ZN-maychangepwd: 1"}));
  // An accepted password change returns LOGIN_RELAUNCH, and the token stays empty because no
  // cookie was set.
  EXPECT_EQ(login(), LOGIN_RELAUNCH);
  EXPECT_TRUE(out_.ends_with("Authentication failure: Login failed - you must change your password.\n"
                             "Please relaunch Corvantis.\n"))
      << out_;
  EXPECT_TRUE(token_.empty());
}

// The GUI's disconnect comes from another thread while the login waits for the appliance's answer:
// the wait ends at once rather than at the login's time-out, and quietly (the user asked for it;
// nothing failed).
TEST_F(LoginTest, CancelFromAnotherThreadEndsTheWaitForTheAnswer) {
  appliance_.add(Exchange::tooLate(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kTokenCookie})));
  // The flag is cleared before the test so a leftover request cannot end the login early, and
  // again after it so later tests start clear.
  connectionCancel().reset();
  std::thread gui([&] {
    // This waits until the request is recorded, so the cancel lands during the wait for the answer
    // and not during the connect or the send.
    ASSERT_TRUE(appliance_.waitForRequests(1));  // the request is in; the answer is what is awaited
    connectionCancel().request();
  });
  const int result = login();
  gui.join();
  connectionCancel().reset();
  // A cancelled login returns LOGIN_FAILED, prints neither the no-response message nor an
  // authentication failure, and tells the front end nothing.
  EXPECT_EQ(result, LOGIN_FAILED);
  EXPECT_EQ(out_.find("no response from remote site"), std::string::npos) << "the wait ran into its time-out";
  EXPECT_TRUE(token_.empty());
  EXPECT_TRUE(fe_.authFailures.empty());
  EXPECT_EQ(out_.find("Authentication failure"), std::string::npos) << out_;
}

// An appliance that does not answer ends the login within the time-out, with the no-response
// message and the failure its step reports: at the connection, or as a missing answer.
TEST_F(LoginTest, SilentApplianceEndsTheLoginWithinTheTimeOut) {
  const int savedBound = gSessionTimeout;
  // Lowers both the global session bound and the login's own time-out to 1 second, so each silent
  // step ends quickly.
  gSessionTimeout = 1;
  timeout_ = 1;
  std::string silentTcp;
  // A listener whose address is written into silentTcp; the case that uses it expects no TLS from
  // that peer.
  UniqueFd listener = cvtest::silentListener(&silentTcp);
  ASSERT_TRUE(listener);
  // Only the second case reaches the appliance, whose answer then comes after the 1-second
  // time-out.
  appliance_.add(Exchange::tooLate(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kTokenCookie})));

  struct Case {
    const char* name;
    std::string destination;
    const char* failure;
  };
  const Case kCases[] = {
      {"no TLS from the peer", silentTcp, "Connection failed. Check log for details."},
      {"no answer to the login request", appliance_.destination(), "Authentication failed."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fe_ = RecordingFrontEnd();
    destination_ = c.destination;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(login(), 3);
    // Half the 30-second default: tells the bound from the default however busy the machine is.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_NE(out_.find("no response from remote site for authentication request\n"), std::string::npos) << out_;
    EXPECT_EQ(fe_.authFailures, std::vector<std::string>{c.failure});
    EXPECT_TRUE(token_.empty());
  }
  // Restores the global so later tests keep the usual bound.
  gSessionTimeout = savedBound;
}

TEST_F(LoginTest, GeobotBlockComesFirstAndHandsOffToRemediation) {
  // The geobot header is acted on before the expiry and second-factor headers that come with it:
  // the failure is reported first, then the remediation page opens for the destination.
  appliance_.add(Exchange::reply(
      200, "OK", {"X-ZN-geobot: Access from your location is blocked", "X-ZN-pwdexpdays: -1", "X-ZN-tf: 2"}));
  EXPECT_EQ(login(), 3);
  EXPECT_EQ(fe_.events, (std::vector<std::string>{"auth failure: Access from your location is blocked",
                                                  "remediation: " + destination_}));
  EXPECT_NE(out_.find("Authentication failure: Access from your location is blocked\n"), std::string::npos);
}

TEST_F(LoginTest, SecondFactorAfterASessionCookie) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* printed;
    bool notified;
  };
  const Case cases[] = {
      // This front end gives no answers.
      {"one-time password", "X-ZN-tf: 1", "failed to get password from java\n", false},
      {"scheme meaningless after a cookie", "X-ZN-tf: 4", "Unknown two factor authentication scheme: 4\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fe_ = RecordingFrontEnd();
    // Each answer carries the cookie, so "Login successful." is printed before the second-factor
    // step fails the login with 3 without notifying an authentication failure.
    appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kTokenCookie, c.scheme}));
    EXPECT_EQ(login(), 3);
    EXPECT_NE(out_.find("Login successful.\n" + std::string(c.printed)), std::string::npos) << out_;
    EXPECT_EQ(fe_.authFailures.size(), c.notified ? 1u : 0u);
  }
}

TEST_F(LoginTest, ExpiryWarning) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool changePassword;
    int result;
    bool warned;
    int offers;
  };
  // A positive expiry prints the warning after the success line. X-ZN-maychangepwd: 1 adds exactly
  // one change offer. Declining keeps result 1; changing gives 3 and the relaunch text. No case
  // reports an authentication failure.
  const Case cases[] = {
      {"no expiry announced", {}, false, 1, false, 0},
      {"five days", {"X-ZN-pwdexpdays: 5"}, false, 1, true, 0},
      {"may change, declined", {"X-ZN-pwdexpdays: 5", "X-ZN-maychangepwd: 1"}, false, 1, true, 1},
      {"may change, changed", {"X-ZN-pwdexpdays: 5", "X-ZN-maychangepwd: 1"}, true, 3, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fe_ = RecordingFrontEnd();
    fe_.changePassword = c.changePassword;
    std::vector<std::string> headers = c.headers;
    // The cookie makes every case a successful first step; it goes after the expiry headers, and
    // the header lookup finds them in either order.
    headers.push_back(std::string("Set-Cookie: swap=") + kTokenCookie);
    appliance_.add(Exchange::reply(200, "OK", headers));
    EXPECT_EQ(login(), c.result);
    const std::string warning =
        "Login successful.\nWARNING: Your password will expire in 5 days.\n"
        "         You should change it as soon as possible.\n";
    EXPECT_EQ(out_.find(warning) != std::string::npos, c.warned) << out_;
    // Without an announced expiry, no warning of any kind may appear.
    EXPECT_EQ(out_.find("WARNING") != std::string::npos, c.warned) << out_;
    EXPECT_EQ(fe_.passwordChangeOffers, c.offers);
    if (c.offers) {
      EXPECT_EQ(fe_.events, std::vector<std::string>{"password change: jane LocalDomain"});
    }
    EXPECT_EQ(out_.find("Please relaunch Corvantis.\n") != std::string::npos, c.changePassword);
    EXPECT_TRUE(fe_.authFailures.empty());
  }
}

TEST_F(LoginTest, DeviceRegistrationWithoutAnAnswerEndsTheLogin) {
  appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kTokenCookie, "X-ZN-pda: pdarequired"}));
  // "pdarequired" sets gPDARequired and sends a registration POST as a second request. That
  // request gets no answer, so the login fails with "PDA registration failed.", printed and
  // notified once.
  EXPECT_EQ(login(), 3);
  EXPECT_TRUE(gPDARequired);
  const std::string text = "PDA registration failed.";
  EXPECT_NE(out_.find("Login successful.\n" + text + "\nAuthentication failure: " + text + "\n"), std::string::npos)
      << out_;
  EXPECT_EQ(fe_.authFailures, std::vector<std::string>{text});
  ASSERT_TRUE(appliance_.waitForRequests(2));
  EXPECT_EQ(appliance_.request(1).head.rfind("POST /cgi-bin/registerDevice HTTP/1.0\r\n", 0), 0u);
}

TEST_F(LoginTest, OtherDeviceStateNeedsNoRegistration) {
  appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kTokenCookie, "X-ZN-pda: approved"}));
  // Any other X-ZN-pda value is accepted as it is: the login succeeds and gPDARequired stays
  // false.
  EXPECT_EQ(login(), 1) << out_;
  EXPECT_FALSE(gPDARequired);
}

TEST_F(LoginTest, SessionIdentifierSendsNoLoginRequest) {
  // Every decoded byte counts, zero bytes included.
  EXPECT_EQ(login("jane", "secret", "LocalDomain", "c2VzcwBpb24="), 1) << out_;
  // The given identifier is Base64 decoded into the token and no login POST is sent.
  EXPECT_EQ(plain(token_), std::string("sess\0ion", 8));
  EXPECT_EQ(out_, "Connecting to " + destination_ + "...\nConnected.\nLogin successful.\n");
  ASSERT_TRUE(appliance_.waitForRequests(1));
  EXPECT_EQ(appliance_.requests().size(), 1u);
  // A TLS connection is still made, but no request bytes are written on it.
  EXPECT_TRUE(appliance_.request(0).handshakeDone);
  EXPECT_EQ(appliance_.request(0).text(), "");
}

TEST_F(LoginTest, SessionIdentifierStartingWithAZeroByteKeepsAllItsBytes) {
  // "AHNlc3M=" decodes to 00 "sess": a token, not an empty one.
  EXPECT_EQ(login("jane", "secret", "LocalDomain", "AHNlc3M="), 1) << out_;
  // The protected form has 16 bytes, showing that a leading zero byte does not end the token.
  EXPECT_EQ(token_.protectedBytes().size(), 16u);
  EXPECT_EQ(plain(token_), std::string("\0sess", 5));
}

TEST_F(LoginTest, EmptySessionIdentifierIsRefused) {
  // An empty identifier is refused with 3 after the connection is made, because the appliance
  // records a handshake with an empty request.
  EXPECT_EQ(login("jane", "secret", "LocalDomain", ""), 3) << out_;
  EXPECT_TRUE(token_.empty());
  EXPECT_EQ(out_.find("Login successful."), std::string::npos);
  ASSERT_TRUE(appliance_.waitForRequests(1));
  EXPECT_EQ(appliance_.request(0).text(), "");
}

TEST_F(LoginTest, MissingCredentialsOpenNoConnection) {
  struct Case {
    const char* destination;
    const char* user;
    const char* password;  // null: no encrypted password
    const char* domain;
    const char* message;
  };
  // The order of the checks is destination, user, password, domain, and whitespace-only text
  // counts as missing. The password is passed with length 2, or with length 0 when it is null.
  // Each refusal is printed and notified exactly once.
  const Case cases[] = {
      {" \t", "jane", "pw", "dom", "Error - no server specified"},
      {nullptr, "jane", "pw", "dom", "Error - no server specified"},
      {"host", "\n", "pw", "dom", "Error - no username specified"},
      {"host", nullptr, "pw", "dom", "Error - no username specified"},
      {"host", "jane", nullptr, "dom", "Error - no password specified"},
      {"host", "jane", "pw", "", "Error - no domain specified"},
      {"host", "jane", "pw", nullptr, "Error - no domain specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fe_ = RecordingFrontEnd();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(checkLoginCredentials(c.destination, c.user, c.password, c.password ? 2 : 0, c.domain));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Authentication failure: " + std::string(c.message) + "\n");
    EXPECT_EQ(fe_.authFailures, std::vector<std::string>{c.message});
  }
  EXPECT_TRUE(checkLoginCredentials("host", "jane", "pw", 2, "dom"));

  fe_ = RecordingFrontEnd();
  // The domain check happens before any connection, so the appliance records nothing.
  EXPECT_EQ(login("jane", "secret", " "), 3);
  EXPECT_EQ(out_, "Authentication failure: Error - no domain specified\n");
  EXPECT_TRUE(appliance_.requests().empty());
}

TEST_F(LoginTest, ConnectionFailures) {
  // An appliance the user does not trust, and no appliance at all.
  cvtest::TestAppliance untrusted(cvtest::CertKind::WrongName);
  std::string goneDestination;
  {
    // Destroyed at the end of the block, so nothing answers at its destination any more.
    cvtest::TestAppliance gone;
    goneDestination = gone.destination();
  }
  // A certificate with the wrong name and an absent appliance both fail at the connection step,
  // with the same notified and printed text.
  for (const std::string& destination : {untrusted.destination(), goneDestination}) {
    SCOPED_TRACE(destination);
    fe_ = RecordingFrontEnd();
    destination_ = destination;
    EXPECT_EQ(login(), 3);
    EXPECT_EQ(fe_.authFailures, std::vector<std::string>{"Connection failed. Check log for details."});
    EXPECT_NE(out_.find("Authentication failure: Connection failed. Check log for details.\n"
                        "Corvantis connection failed.\n"),
              std::string::npos)
        << out_;
  }
  ASSERT_TRUE(untrusted.waitForRequests(1));
  // The untrusted appliance saw a connection, but no request bytes reached it.
  EXPECT_EQ(untrusted.request(0).text(), "");
}

// The cookie as the appliance sets it, straight from an answer text.
TEST(SwapCookie, ProtectedFromTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> token;
  };
  // 127 / 4 = 31 whole groups of four characters give 93 bytes; the last 3 characters give 2 more,
  // so 127 characters become 95 bytes.
  const std::string longValue(200, 'Q');  // "QQQQ" decodes to 0x41 0x04 0x10
  std::string cut;
  for (int i = 0; i < 127 / 4; ++i) cut += "\x41\x04\x10";
  cut += "\x41\x04";  // the last three of 127 characters
  // The value after "swap=" is Base64 decoded; at most 127 characters are used and the bytes are
  // kept up to the first zero byte. An empty value, a first byte of zero, or no swap cookie gives
  // no token. This differs from the session-identifier path, which keeps every byte.
  const Case cases[] = {
      {"plain", "HTTP/1.0 200 OK\r\nSet-Cookie: swap=c2Vzc2lvbi10b2tlbg==; path=/\r\n\r\n", "session-token"},
      {"last attribute", "HTTP/1.0 200 OK\r\nSet-Cookie: swap=c2Vzc2lvbi10b2tlbg==\r\n\r\n", "session-token"},
      {"up to the first zero byte", "HTTP/1.0 200 OK\r\nSet-Cookie: swap=c2VzcwBpb24=; path=/\r\n\r\n", "sess"},
      {"cut to 127 characters", "HTTP/1.0 200 OK\r\nSet-Cookie: swap=" + longValue + "\r\n\r\n", cut},
      {"cleared cookie", "HTTP/1.0 200 OK\r\nSet-Cookie: swap=; expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n",
       std::nullopt},
      {"zero first byte", "HTTP/1.0 200 OK\r\nSet-Cookie: swap=AGFiYw==\r\n\r\n", std::nullopt},
      {"other cookie", "HTTP/1.0 200 OK\r\nSet-Cookie: lang=en\r\n\r\n", std::nullopt},
      {"no cookie", "HTTP/1.0 200 OK\r\nX-ZN-tf: 0\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRes res;
    res.content.assign(c.answer);
    std::optional<SessionToken> token = get_encrypted_swap_cookie(&res);
    ASSERT_EQ(token.has_value(), c.token.has_value());
    if (token) {
      EXPECT_EQ(plain(*token), *c.token);
    }
  }
  // A null response also gives no token.
  EXPECT_FALSE(get_encrypted_swap_cookie(nullptr));
}

class LogoutTest : public LoginTest {
 protected:
  // Queues the answer, builds the token from the plain kToken, opens a fresh connection and sends
  // the logout with a 5-second time-out.
  int logout(Exchange answer) {
    appliance_.add(std::move(answer));
    std::optional<SessionToken> token = SessionToken::fromDecoded(kToken);
    EXPECT_TRUE(token);
    SslConnPtr conn(get_ssl_conn(ctx_.get(), destination_.c_str()));
    EXPECT_TRUE(conn);
    return send_logout_command(conn.get(), destination_.data(), *token, 5);
  }
};

TEST_F(LogoutTest, SendsTheCookieAndReportsTheStatus) {
  EXPECT_EQ(logout(Exchange::reply(200, "OK")), 1);
  ASSERT_TRUE(appliance_.waitForRequests(1));
  EXPECT_EQ(appliance_.request(0).text(),
            "POST /cgi-bin/userLogout HTTP/1.0\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "User-Agent: " + std::string(kCvUserAgent) + "\r\n"
            "Host: " + destination_ + "\r\n"
            "Content-Length: 0\r\n"
            "Cache-Control: no-cache\r\n"
            "X-ZN-pda: true\r\n"
            "Cookie: swap=" + kTokenCookie + "\r\n"
            "\r\n");

  // Only a 200 answer counts as success; an error status, a redirect or no answer at all each
  // return 0.
  EXPECT_EQ(logout(Exchange::reply(500, "Internal Server Error")), 0);
  EXPECT_EQ(logout(Exchange::reply(302, "Found", {"Location: /"})), 0);
  EXPECT_EQ(logout(Exchange::raw("")), 0);
}

TEST_F(LogoutTest, UnreadableTokenSendsNothing) {
  SslConnPtr conn(get_ssl_conn(ctx_.get(), destination_.c_str()));
  ASSERT_TRUE(conn);
  // Not a whole cipher block, so it cannot decrypt under any key.
  const SessionToken garbage = SessionToken::fromProtectedBytes(SecretBuffer(std::string_view("not a token")));
  EXPECT_EQ(send_logout_command(conn.get(), destination_.data(), garbage, 5), 0);
  // Closing the connection lets the appliance finish recording the empty request checked below.
  conn.reset();
  ASSERT_TRUE(appliance_.waitForRequests(1));
  EXPECT_EQ(appliance_.request(0).text(), "");
}

// The token a login produced is what the logout presents, in the appliance's own form.
TEST_F(LogoutTest, LoginTokenRoundTrip) {
  appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kTokenCookie}));
  ASSERT_EQ(login(), 1) << out_;
  appliance_.add(Exchange::reply(200, "OK"));
  SslConnPtr conn(get_ssl_conn(ctx_.get(), destination_.c_str()));
  ASSERT_TRUE(conn);
  EXPECT_EQ(send_logout_command(conn.get(), destination_.data(), token_, 5), 1);
  ASSERT_TRUE(appliance_.waitForRequests(2));
  // The cookie sent at logout must be exactly the value the appliance set at login.
  EXPECT_NE(appliance_.request(1).head.find(std::string("\r\nCookie: swap=") + kTokenCookie + "\r\n"),
            std::string::npos);
}

}  // namespace
