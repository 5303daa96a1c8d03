// A program (or a function in a forked child) run on a pseudo-terminal of its own, the way a user
// runs it in a terminal window: the terminal is its controlling terminal and its standard input,
// output and error, so typed control characters raise signals (Ctrl-C is "\x03") and the
// terminal's echo setting decides what the user sees. The test types, reads the screen and looks at
// the terminal settings the program left.
//
//   PtySession s(CV_CLI_BINARY, {"-u", "jane", "localhost:4433"}, options);
//   ASSERT_TRUE(s.waitFor("Password: "));
//   EXPECT_FALSE(s.echoOn());
//   s.type("secret\n");
//   PtySession::Exit e = s.wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/run_binary.h"
#include "tests/support/wait_until.h"

class PtySession {
 public:
  // Starts `path` with argv[0] = path and then `args`; the environment as RunOptions::env says
  // (only env and timeout are used).
  PtySession(const std::string& path, const std::vector<std::string>& args, const RunOptions& options = {});
  // Runs `body` in a forked child; its result is the child's exit status.
  explicit PtySession(const std::function<int()>& body, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~PtySession();  // kills what still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes to the terminal as if typed.
  void type(std::string_view keys);
  // Reads the screen until `needle` shows after what earlier waits matched, and moves past it. False
  // on time-out or when the program closed the terminal first.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = cvtest::kPatience);
  // Everything the program wrote so far (as the terminal sends it: line ends are CR LF).
  [[nodiscard]] const std::string& screen() const { return screen_; }

  // The terminal's ECHO setting now.
  [[nodiscard]] bool echoOn() const;
  // Waits until ECHO is `on`; false on time-out.
  bool waitForEcho(bool on, std::chrono::milliseconds timeout = cvtest::kPatience);

  // Sends a signal to the program.
  void signal(int sig);

  struct Exit {
    int code = -1;     // when it exited
    int signal = 0;    // when a signal ended it
    bool timedOut = false;
  };
  // Waits for the program to end (killing it after the time-out), collecting the rest of the screen.
  Exit wait();

 private:
  void start(const std::function<void()>& inChild);
  // Reads what is there within `budget`; false once the terminal is closed on the program's side.
  bool pump(std::chrono::milliseconds budget);
  // Reaps the program when it has ended (without waiting); true when it has.
  bool reapIfDone();

  int master_ = -1;
  int slave_ = -1;  // kept open so the terminal's settings outlive the program
  pid_t pid_ = -1;
  std::chrono::milliseconds timeout_;
  std::string screen_;
  size_t matched_ = 0;
  bool reaped_ = false;
  Exit exit_;
};

// CR LF as LF: the screen as the program wrote it.
std::string withoutCarriageReturns(std::string_view screen);
