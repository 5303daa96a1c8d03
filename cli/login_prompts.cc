/*
 * Asks the login's follow-up questions on the terminal: second-factor codes, the
 * device-registration statement and the password-change offer. Each secret or reply goes through
 * ask, which writes the question and reads one line, holding an EchoOff guard for the read when
 * echo is off. A read that ends on closed input or a signal is turned into false by noAnswer, so
 * every loop here ends once input is gone.
 */
#include "cli/login_prompts.h"

#include <cstdio>
#include <string>

#include "cli/terminal_prompts.h"
#include "core/base/printable.h"
#include "core/log/cvlog.h"
#include "core/session/password_change.h"

namespace {

using terminal_io::LineRead;
using terminal_io::noAnswer;
using terminal_io::prompt;
using terminal_io::readLine;

enum class Echo { Off, On };

void lineFeed() {
  putchar('\n');
  fflush(stdout);
}

void showMessage(const char* message) {
  puts(printable(message).c_str());
  fflush(stdout);
}

LineRead ask(const char* question, Echo echo, SecretBuffer& answer) {
  prompt(question);
  if (echo == Echo::On) return readLine(answer);
  // The guard is built after the question is written and lives only until readLine returns, so
  // echo is back before the caller prints anything.
  EchoOff noEcho;
  return readLine(answer);
}

// Asks until the answer is not empty.
bool askUntilGiven(const char* message, const char* question, Echo echo, const char* what, SecretBuffer& answer) {
  showMessage(message);
  for (;;) {
    if (LineRead got = ask(question, echo, answer); got != LineRead::Line) return noAnswer(got, what);
    // The line feed also follows answers read with echo; an empty answer repeats only the
    // question, not the message.
    lineFeed();
    if (!answer.empty()) return true;
  }
}

bool startsWithEither(const SecretBuffer& line, char lower, char upper) {
  // An empty line matches neither letter.
  return !line.empty() && (line.view()[0] == lower || line.view()[0] == upper);
}

}  // namespace

bool promptForOneTimePassword(const char* message, SecretBuffer& answer) {
  showMessage(message);
  if (LineRead got = ask("One Time Password: ", Echo::Off, answer); got != LineRead::Line)
    return noAnswer(got, "one-time password");
  lineFeed();
  return true;
}

bool promptForNewPin(const char* message, SecretBuffer& pin) {
  showMessage(message);
  for (;;) {
    // Declared inside the loop, so each attempt starts with a fresh confirmation buffer.
    SecretBuffer again;
    LineRead got = ask("Enter new PIN: ", Echo::Off, pin);
    // The leading line feed stands in for the first PIN's Enter, which was not echoed.
    if (got == LineRead::Line) got = ask("\nRe-enter new PIN for confirmation: ", Echo::Off, again);
    if (got != LineRead::Line) {
      pin.clear();
      return noAnswer(got, "new PIN");
    }
    lineFeed();
    // Two empty entries are equal but still rejected here, and the user is asked again.
    if (!pin.empty() && pin.view() == again.view()) return true;
    puts("PINs do not match.  Please try again.");
  }
}

bool promptForSystemPinReply(const char* message, SecretBuffer& reply) {
  return askUntilGiven(message, "Enter reply: ", Echo::On, "reply", reply);
}

bool promptForNextToken(const char* message, SecretBuffer& code) {
  return askUntilGiven(message, "Enter next token: ", Echo::Off, "next token", code);
}

bool promptForChallengeReply(const char* message, SecretBuffer& reply) {
  return askUntilGiven(message, "Enter reply: ", Echo::Off, "reply", reply);
}

bool promptForDeviceStatement(const char* statement) {
  printf("Statement:\n%s\n", printable(statement).c_str());
  for (;;) {
    puts("Please input 'y' for Accept or 'n' for Reject");
    fflush(stdout);
    SecretBuffer line;
    // Lines that start with any other character, and empty lines, repeat the question.
    if (readLine(line) != LineRead::Line || startsWithEither(line, 'n', 'N')) {
      CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:%s", __func__, "User reject to register your device to appliance");
      return false;
    }
    if (startsWithEither(line, 'y', 'Y')) return true;
  }
}

namespace {

// The current password and the new one typed twice, without echo; asks again until the two new
// ones match.
bool askPasswords(SecretBuffer& current, SecretBuffer& desired) {
  // One guard covers all three reads; readLine clears current and desired on each new try, and a
  // mismatch asks for the current password again as well.
  EchoOff noEcho;
  for (;;) {
    SecretBuffer again;
    prompt("Enter your current password: ");
    LineRead got = readLine(current);
    if (got == LineRead::Line) {
      lineFeed();
      prompt("Enter your desired new password: ");
      got = readLine(desired);
    }
    if (got == LineRead::Line) {
      lineFeed();
      prompt("Re-enter your desired new password: ");
      got = readLine(again);
    }
    if (got != LineRead::Line) return noAnswer(got, "password change");
    if (again.view() == desired.view()) break;
    puts("\nNew passwords do not match.  Please try again.");
  }
  lineFeed();
  return true;
}

}  // namespace

bool promptForPasswordChange(const FrontEnd::PasswordChange& change) {
  prompt("Would you like to change your password now (y/n)? ");
  {
    // Scoped so that the yes/no buffer is gone before any password is read.
    SecretBuffer line;
    if (readLine(line) != LineRead::Line || !startsWithEither(line, 'y', 'Y')) {
      CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:%s", __func__, "User doesn't want to change password");
      return false;
    }
  }
  CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:%s", __func__, "User wants to change password");
  for (;;) {
    SecretBuffer current, desired;
    if (!askPasswords(current, desired)) return false;
    std::string message;
    const int result = change(current, desired, message);
    // Cleared right after the exchange, before its result is looked at.
    current.clear();
    desired.clear();
    if (result == kPasswordChangeNoConnection) return false;
    // A message from the exchange is shown instead of the success line; on any non-zero result
    // other than no connection, with or without a message, the loop asks for the passwords again.
    if (!message.empty()) {
      const std::string text = printable(message.c_str());
      printf("%s\n\n", text.c_str());
      fflush(stdout);
      CVLOG(CVLOG_WARN, CVLOG_GENERAL, "%s", text.c_str());
    } else if (result == 0) {
      puts("Your password was changed successfully.");
      fflush(stdout);
    }
    if (result == 0) return true;
  }
}
