/*
 * Tests the terminal front end's login questions: second-factor secrets, the device registration
 * statement, the password change offer against a test appliance, and a signal arriving at a hidden
 * question. The scripted tests feed standard input from a file through ScriptedTerminal, call one
 * TerminalFrontEnd method, then compare the captured standard output. A file is no terminal, so
 * each hidden question prints kNotTty, which marks exactly which prompts hide their answers. The
 * signal test instead runs the front end in a child on a pseudo-terminal and drives it by typing
 * or signalling.
 */
#include "cli/login_prompts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/terminal_front_end.h"
#include "core/client/settings.h"
#include "core/session/password_change.h"
#include "core/session/tls_channel.h"
#include "tests/cli/scripted_terminal.h"
#include "tests/support/pty_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace {

using Question = FrontEnd::Question;
using cvtest::Exchange;

// Expected screens splice this in right after every prompt that hides its answer, so a prompt
// without it in an expected string is one read with echo.
constexpr const char* kNotTty = "stdin is not tty terminal\n";

// terminal_ is reused across the loop iterations of a test; each feed() replaces standard input
// and restarts capture, so one case's output never leaks into the next.
class LoginPrompts : public ScriptedTerminal {
 protected:
  TerminalFrontEnd terminal_;
};

TEST_F(LoginPrompts, SecondFactorQuestions) {
  struct Case {
    const char* name;
    Question question;
    std::string script;
    std::optional<std::string> answer;  // nullopt: no answer
    std::string screen;                 // exact output
  };
  // The message comes first on its own line, then the prompt; the cases append kNotTty themselves.
  const std::string otp = "Code sent\nOne Time Password: ";
  const std::string pin = "Choose\nEnter new PIN: " + std::string(kNotTty) + "\nRe-enter new PIN for confirmation: " + kNotTty;
  const std::string mismatch = "\nPINs do not match.  Please try again.\n";  // the line feed, then the text
  const std::string token = "Code sent\nEnter next token: " + std::string(kNotTty);
  const std::string challenge = "Code sent\nEnter reply: " + std::string(kNotTty);
  // Traces: "12 34\nrest\n" answers "12 34", keeping the inner space and leaving "rest" unread.
  // For a new PIN, "1111"/"2222" differ and two empty lines also count as a mismatch, so only the
  // third pair "5 5" is taken. A system PIN reply skips the empty line and keeps " 4321 " with its
  // spaces. An empty next token is asked again, while an empty one-time password is an answer.
  const Case cases[] = {
      {"one-time password", Question::OneTimePassword, "12 34\nrest\n", "12 34", otp + kNotTty + "\n"},
      {"empty one-time password is an answer", Question::OneTimePassword, "\n", "", otp + kNotTty + "\n"},
      {"one-time password, end of input", Question::OneTimePassword, "", std::nullopt,
       otp + kNotTty + "\nEnd of input at the one-time password prompt; exiting.\n"},
      {"new PIN, different then empty then equal", Question::RsaNewPin, "1111\n2222\n\n\n5 5\n5 5\n", "5 5",
       pin + mismatch + "Enter new PIN: " + kNotTty + "\nRe-enter new PIN for confirmation: " + kNotTty +
           mismatch + "Enter new PIN: " + kNotTty + "\nRe-enter new PIN for confirmation: " + kNotTty +
           "\n"},
      {"new PIN, end of input at the second", Question::RsaNewPin, "1111\n", std::nullopt,
       pin + "\nEnd of input at the new PIN prompt; exiting.\n"},
      // The reply to the offered PIN is read with echo: no report about the terminal.
      {"system PIN reply", Question::RsaSystemPin, "\n 4321 \n", " 4321 ",
       "PIN 4321\nEnter reply: \nEnter reply: \n"},
      {"system PIN reply, end of input", Question::RsaSystemPin, "\n", std::nullopt,
       "PIN 4321\nEnter reply: \nEnter reply: \nEnd of input at the reply prompt; exiting.\n"},
      {"next token until given", Question::RsaNextToken, "\n778899\n", "778899",
       token + "\nEnter next token: " + kNotTty + "\n"},
      {"challenge reply", Question::Challenge, "blue\n", "blue", challenge + "\n"},
      {"challenge reply, end of input", Question::Challenge, "", std::nullopt,
       challenge + "\nEnd of input at the reply prompt; exiting.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's expected screen starts with the message chosen here: "PIN 4321" for the offered
    // PIN, "Choose" for a new PIN, otherwise "Code sent".
    const char* message = c.question == Question::RsaSystemPin ? "PIN 4321"
                          : c.question == Question::RsaNewPin  ? "Choose"
                                                               : "Code sent";
    feed(c.script);
    SecretBuffer answer;
    // A false result means input ended, and the answer buffer is then not checked.
    const bool answered = terminal_.askSecret(c.question, message, answer);
    // This ends the capture started by feed(), so it has to run before the next case feeds.
    const std::string out = output();
    EXPECT_EQ(answered, c.answer.has_value());
    if (c.answer) {
      EXPECT_EQ(answer.view(), *c.answer);
    }
    EXPECT_EQ(out, c.screen);
  }
}

TEST_F(LoginPrompts, ApplianceMessagesCannotDriveTheTerminal) {
  // "1" answers the one-time password and "y" accepts the statement.
  feed("1\ny\n");
  SecretBuffer answer;
  // Expected trace: each escape byte and the carriage return become '?', and the two-byte sequence
  // at the end becomes a single '?', giving "Code?[2J?sent?".
  EXPECT_TRUE(terminal_.askSecret(Question::OneTimePassword, "Code\x1b[2J\rsent\xc2\x9b", answer));
  EXPECT_TRUE(terminal_.acceptDeviceRegistration("Be \x1b]0;evil\x07nice"));
  const std::string out = output();
  // No escape byte may survive anywhere, including in the fixed prompts around the messages.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("Code?[2J?sent?\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Statement:\nBe ?]0;evil?nice\n"), std::string::npos) << out;
}

// questions counts how often the y/n question was printed. "maybe" and the empty line are each
// asked again, so there are 3. A lone "x" with no line feed is asked once more, then end of input
// rejects. Empty input rejects after one question.
TEST_F(LoginPrompts, DeviceStatement) {
  struct Case {
    const char* script;
    bool accepted;
    size_t questions;
  };
  const Case cases[] = {
      {"y\n", true, 1},         {"Yes please\n", true, 1}, {"n\n", false, 1}, {"N\n", false, 1},
      {"maybe\n\ny\n", true, 3}, {"", false, 1},          {"x", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    feed(c.script);
    const bool accepted = terminal_.acceptDeviceRegistration("Register this device?");
    const std::string out = output();
    EXPECT_EQ(accepted, c.accepted);
    // rfind at position 0 returning 0 means the output starts with the statement block.
    EXPECT_EQ(out.rfind("Statement:\nRegister this device?\n", 0), 0u) << out;
    EXPECT_EQ(countOf(out, "Please input 'y' for Accept or 'n' for Reject\n"), c.questions) << out;
  }
}

// The offer, against the test appliance.
class PasswordChangePrompt : public LoginPrompts {
 protected:
  // The test CA is trusted first, then a TLS context is built; a null context stops the test
  // before any offer.
  void SetUp() override {
    cvtest::trustTestCa();
    ctx_.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx_);
  }
  // Feeds the script, runs the offer for jane in LocalDomain over an exchange bound to ctx_ and
  // destination, keeps the screen in out_, and returns whether the password was changed.
  bool offer(const std::string& script, const std::string& destination) {
    feed(script);
    const bool changed = terminal_.offerPasswordChange(
        "jane", "LocalDomain", passwordChangeExchange(ctx_.get(), destination, "jane", "LocalDomain"));
    out_ = output();
    return changed;
  }

  cvtest::HomeDir home_;
  cvtest::TestAppliance appliance_;
  SslCtxPtr ctx_;
  std::string out_;
};

// "n", end of input, an empty line and "sure" all decline. Only the question is printed, with no
// kNotTty, so the yes/no question is read with echo.
TEST_F(PasswordChangePrompt, DeclinedOrEndedAsksNothingMore) {
  for (const char* script : {"n\n", "", "\n", "sure\n"}) {
    SCOPED_TRACE(script);
    EXPECT_FALSE(offer(script, appliance_.destination()));
    EXPECT_EQ(out_, "Would you like to change your password now (y/n)? ");
  }
  // Input runs out at the re-entry of the new password, which is the third hidden question.
  EXPECT_FALSE(offer("y\nold\nnew\n", appliance_.destination()));
  EXPECT_NE(out_.find("End of input at the password change prompt; exiting.\n"), std::string::npos) << out_;
  // Neither the declined offers nor the unfinished one sent anything to the appliance.
  EXPECT_TRUE(appliance_.requests().empty());
}

// The first reply carries X-PWD-change: 3 with "Too short", so its message is shown and the three
// questions repeat. The second, plain reply reports success. The mistyped "new1"/"new2" round is
// caught locally and never sent, so only two requests arrive. Bodies percent-encode the space and
// the hyphen.
TEST_F(PasswordChangePrompt, AsksUntilTheApplianceChangesIt) {
  appliance_.add(Exchange::reply(200, "OK", {"X-PWD-change: 3", "X-ZN-message: Too short"}));
  appliance_.add(Exchange::reply(200, "OK"));
  // A mistyped confirmation, a refused password, then a good one.
  EXPECT_TRUE(offer("Y\nold pw\nnew1\nnew2\nold pw\nnew1\nnew1\nold pw\nlonger-pw\nlonger-pw\n",
                    appliance_.destination()));
  // kNotTty appears once per stretch of hidden questions: after the yes, and again after "Too
  // short". There is none before the retry that follows a mismatch.
  const std::string secretsHidden = std::string(kNotTty);
  const std::string round = "Enter your current password: \nEnter your desired new password: \n"
                            "Re-enter your desired new password: ";
  EXPECT_EQ(out_, "Would you like to change your password now (y/n)? " + secretsHidden + round +
                      "\nNew passwords do not match.  Please try again.\n" + round + "\nToo short\n\n" +
                      secretsHidden + round + "\nYour password was changed successfully.\n");
  // Waits until the appliance has recorded both posts before their bodies are read.
  ASSERT_TRUE(appliance_.waitForRequests(2));
  EXPECT_EQ(appliance_.request(0).body,
            "fromSAC=1&username=jane&domain=LocalDomain&oldPass=old%20pw&newPass1=new1&newPass2=new1");
  EXPECT_EQ(appliance_.request(1).body,
            "fromSAC=1&username=jane&domain=LocalDomain&oldPass=old%20pw&newPass1=longer%2Dpw&newPass2=longer%2Dpw");
}

// An appliance whose certificate has the wrong name records one connection with empty text, so the
// password form never reaches it and the offer reports no change.
TEST_F(PasswordChangePrompt, UntrustedApplianceEndsTheOffer) {
  cvtest::TestAppliance untrusted(cvtest::CertKind::WrongName);
  EXPECT_FALSE(offer("y\nold\nnew\nnew\n", untrusted.destination()));
  ASSERT_TRUE(untrusted.waitForRequests(1));
  EXPECT_EQ(untrusted.request(0).text(), "");
}

// A signal at a hidden question when the client already handles that signal (as it does from its
// second connection attempt on): the terminal is put back, the client's handler runs, and the
// question ends without an answer instead of waiting on.
std::atomic<int> gHandled{0};
// The child reads this after askSecret returns, to prove its own handler ran for that signal.
void recordSignal(int sig) { gHandled.store(sig); }

TEST(HiddenPromptSignal, ClientHandlerRunsAndTheQuestionEnds) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The lambda runs in the child on the pseudo-terminal; its return value becomes the child's
    // exit code, checked as e.code.
    PtySession session([sig] {
      struct sigaction sa {};
      sa.sa_handler = recordSignal;
      // With SA_RESTART an interrupted read would resume, so the question ending unanswered shows
      // that the front end ends it itself.
      sa.sa_flags = SA_RESTART;
      sigaction(sig, &sa, nullptr);
      TerminalFrontEnd terminal;
      SecretBuffer answer;
      const bool answered = terminal.askSecret(FrontEnd::Question::RsaNextToken, "Next code", answer);
      // The next question works as usual.
      SecretBuffer again;
      const bool second = terminal.askSecret(FrontEnd::Question::Challenge, "Again", again);
      // Exit 0 encodes all three checks: no first answer, the handler saw sig, and the second
      // question returned "ok".
      return !answered && gHandled.load() == sig && second && again.view() == "ok" ? 0 : 1;
    });
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.waitFor("Enter next token: "));
    // Echo must be off before the signal, so that restoring it is what gets tested.
    ASSERT_TRUE(session.waitForEcho(false));
    // The typed Ctrl-C reaches the child as SIGINT through the terminal; SIGTERM is sent directly.
    if (sig == SIGINT)
      session.type("12\x03");  // Ctrl-C, typed
    else
      session.signal(sig);
    ASSERT_TRUE(session.waitFor("Enter reply: ")) << session.screen();
    ASSERT_TRUE(session.waitForEcho(false));
    session.type("ok\n");
    PtySession::Exit e = session.wait();
    EXPECT_EQ(e.code, 0) << session.screen();
    // Once the child has exited, the terminal must have echo on again.
    EXPECT_TRUE(session.echoOn());
  }
}

}  // namespace
