// The corvantis program on a real terminal, against the test appliance: what the user sees, what
// the terminal echoes, what reaches the log, and the state the terminal is left in.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/pty_session.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace {

using cvtest::Exchange;

constexpr const char* kPassword = "Pa55word7";
constexpr const char* kCookie = "c2Vzc2lvbi10b2tlbg==";

class TerminalSession : public ::testing::Test {
 protected:
  void SetUp() override { cvtest::trustTestCa(); }

  // corvantis for jane in LocalDomain, asking for the password on the terminal.
  std::unique_ptr<PtySession> start() {
    RunOptions o;
    o.env = {{"HOME", home_.path()}, {"CVLOGPRIORITY", "trace"}};
    o.timeout = std::chrono::seconds(30);
    auto session = std::make_unique<PtySession>(
        CV_CLI_BINARY, std::vector<std::string>{"-u", "jane", "-d", "LocalDomain", appliance_.destination()}, o);
    EXPECT_TRUE(session->started());
    return session;
  }

  // Types the password at its prompt, which must not echo it.
  void givePassword(PtySession& s) {
    ASSERT_TRUE(s.waitFor("Password: ")) << s.screen();
    ASSERT_TRUE(s.waitForEcho(false)) << "password asked with echo on";
    s.type(std::string(kPassword) + "\n");
  }

  std::string log() const { return readFile(home_.file(".corvantis.log")); }

  cvtest::HomeDir home_;
  cvtest::TestAppliance appliance_;
};

TEST_F(TerminalSession, OneTimePasswordIsAskedWithoutEchoAndKeptOffScreenAndLog) {
  const std::string code = "918273";
  appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kCookie, "X-ZN-tf: 1",
                                             "X-ZN-message: Enter the code from your token"}));
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tfresult: 1", "X-ZN-message: That code was used; another"}));
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tfresult: 0"}));

  auto s = start();
  givePassword(*s);
  ASSERT_TRUE(s->waitFor("Login successful.\r\nEnter the code from your token\r\nOne Time Password: ")) << s->screen();
  ASSERT_TRUE(s->waitForEcho(false)) << "one-time password asked with echo on";
  s->type("111111\n");
  ASSERT_TRUE(s->waitFor("That code was used; another\r\nOne Time Password: ")) << s->screen();
  ASSERT_TRUE(s->waitForEcho(false));
  s->type(code + "\n");
  ASSERT_TRUE(s->waitFor("Password accepted\r\n")) << s->screen();
  EXPECT_TRUE(s->echoOn());
  s->wait();

  ASSERT_TRUE(appliance_.waitForRequests(3));
  EXPECT_NE(appliance_.request(0).body.find(kPassword), std::string::npos) << "not the password typed";
  EXPECT_EQ(appliance_.request(2).body, "password=" + code);
  const std::string screen = s->screen();
  const std::string trace = log();
  EXPECT_NE(trace.find("Password accepted"), std::string::npos) << "no trace log written";
  for (const std::string& secret : {std::string(kPassword), std::string("111111"), code, std::string(kCookie)}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(screen.find(secret), std::string::npos) << screen;
    EXPECT_EQ(trace.find(secret), std::string::npos);
  }
  EXPECT_TRUE(s->echoOn());
}

// The reply to an offered system PIN is the one second-factor answer the user sees while typing.
TEST_F(TerminalSession, SystemPinReplyIsEchoed) {
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tf: 3", "X-ZN-message: Your new PIN is 4321", "X-ZN-rsastate: s"}));
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-tf: 0", "X-ZN-tfresult: 0", "X-ZN-message: PIN taken; log in"}));

  auto s = start();
  givePassword(*s);
  ASSERT_TRUE(s->waitFor("Your new PIN is 4321\r\nEnter reply: ")) << s->screen();
  EXPECT_TRUE(s->echoOn());
  s->type("4321\n");
  ASSERT_TRUE(s->waitFor("4321\r\n")) << s->screen();
  EXPECT_NE(s->screen().find("Enter reply: 4321\r\n"), std::string::npos) << s->screen();
  ASSERT_TRUE(s->waitFor("Authentication failure: PIN taken; log in\r\n")) << s->screen();
  PtySession::Exit e = s->wait();
  EXPECT_EQ(e.code, 1);
  ASSERT_TRUE(appliance_.waitForRequests(2));
  EXPECT_EQ(appliance_.request(1).body, "sysreply=4321&pstate=s&state=RSANEWPIN&username=jane&domain=LocalDomain");
}

// Ctrl-C or SIGTERM while a hidden question waits ends the program as usual, with echo back on,
// whatever the shell does or does not restore.
TEST_F(TerminalSession, SignalAtAHiddenPromptLeavesEchoOn) {
  struct Case {
    const char* name;
    bool atOneTimePassword;  // else at the password
    bool typed;              // Ctrl-C typed, else SIGTERM sent
    int signal;
  };
  const Case cases[] = {
      {"Ctrl-C at the one-time password", true, true, SIGINT},
      {"SIGTERM at the one-time password", true, false, SIGTERM},
      {"Ctrl-C at the password", false, true, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.atOneTimePassword)
      appliance_.add(Exchange::reply(200, "OK", {std::string("Set-Cookie: swap=") + kCookie, "X-ZN-tf: 1",
                                                 "X-ZN-message: Code?"}));
    auto s = start();
    if (c.atOneTimePassword) {
      givePassword(*s);
      ASSERT_TRUE(s->waitFor("One Time Password: ")) << s->screen();
    } else {
      ASSERT_TRUE(s->waitFor("Password: ")) << s->screen();
    }
    ASSERT_TRUE(s->waitForEcho(false));
    s->type("12");
    if (c.typed)
      s->type("\x03");
    else
      s->signal(c.signal);
    PtySession::Exit e = s->wait();
    EXPECT_FALSE(e.timedOut) << s->screen();
    EXPECT_EQ(e.signal, c.signal) << s->screen();
    EXPECT_TRUE(s->echoOn()) << "echo left off";
  }
}

}  // namespace
