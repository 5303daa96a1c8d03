#include "core/base/shell.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
