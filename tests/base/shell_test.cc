#include "core/base/shell.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

TEST(ShellWord, QuotesEverythingButPlainWords) {
  struct Case {
    const char* in;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"/etc/ppp/sslvpnroute", "/etc/ppp/sslvpnroute"},
      {"10.0.0.1:443", "10.0.0.1:443"},
      {"", "''"},
      {"a b", "'a b'"},
      {"$(reboot)", "'$(reboot)'"},
      {"it's", "'it'\\''s'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shellWord(c.in), c.want);
  }
}

TEST(ShellCommand, InsertsWordsInOrderAndKeepsTheRest) {
  EXPECT_EQ(shellCommand("grep -q %s %s 2>&1 | awk '{print $1}' # 100%%", {"a b", "/tmp/x"}),
            "grep -q 'a b' /tmp/x 2>&1 | awk '{print $1}' # 100%");
  EXPECT_EQ(shellCommand("rm -f %s %s", {"one"}), "rm -f one ''");
}

// The wait status decides success one way only: a normal exit with status 0.
TEST(ShellStatus, OnlyANormalZeroExitSucceeds) {
  struct Case {
    const char* command;
    bool succeeded;
  };
  constexpr Case kCases[] = {
      {"exit 0", true},
      {"exit 1", false},
      {"kill -KILL $$", false},
      {"kill -TERM $$", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(shellSucceeded(runShell(c.command)), c.succeeded);
  }
  EXPECT_FALSE(shellSucceeded(-1));
}

std::string gTraced;
void recordTrace(const char* function, int, const char* command) {
  gTraced = std::string(function) + ": " + command;
}

TEST(ShellTrace, TheSinkSeesTheFinishedCommand) {
  setShellTraceSink(recordTrace);
  EXPECT_TRUE(shellSucceeded(runShellCommand("test -n %s", {"a b"})));
  EXPECT_EQ(gTraced, "runShellCommand: test -n 'a b'");
  setShellTraceSink(nullptr);
  gTraced.clear();
  EXPECT_FALSE(shellSucceeded(runShellCommand("test -z %s", {"x"})));
  EXPECT_EQ(gTraced, "");
}

// Standard error of this process, sent to a temporary file for as long as it lives.
class CapturedStandardError {
 public:
  CapturedStandardError() : file_(tmpfile()) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~CapturedStandardError() {
    restore();
    fclose(file_);
  }
  std::string text() {
    restore();
    std::string out;
    rewind(file_);
    for (int c; (c = fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_ = -1;
};

std::string firstLine(FILE* pipe) {
  char line[64] = "";
  if (!fgets(line, sizeof line, pipe)) line[0] = 0;
  pclose(pipe);
  return line;
}

// Quieted commands lose their complaints, not their output or status, and only in the thread that
// asked: the process's own standard error (another thread's) still reaches its file.
TEST(QuietShellErrors, OnlyTheCommandsOfThisThreadLoseTheirStandardError) {
  CapturedStandardError captured;
  {
    const QuietShellErrors quiet;
    {
      const QuietShellErrors nested;
    }
    EXPECT_FALSE(shellSucceeded(runShell("echo quieted >&2; exit 3")));
    EXPECT_EQ(firstLine(openShellPipe("echo kept; echo quieted-pipe >&2")), "kept\n");
    // A command that reads its own complaints still gets them.
    EXPECT_EQ(firstLine(openShellPipe("cat /nonexistent/x 2>&1")).substr(0, 4), "cat:");
    std::thread([] { (void)runShell("echo other-thread >&2"); }).join();
    fprintf(stderr, "own\n");
  }
  (void)runShell("echo after >&2");
  EXPECT_EQ(captured.text(), "other-thread\nown\nafter\n");
}

}  // namespace
