/*
 * Exercises the cvlog logger: the entry prefix and line ends, per-category thresholds and their
 * name lookups, the priority taken from the environment, the shared link in /tmp, rotation at
 * kCvlogRotateSize, and writers in several processes. It also covers ownership under sudo, links
 * and files that another user has planted, control characters from outside, messages for the user,
 * and the small number-file readers. Each fixture test gets its own HOME, whose .corvantis.log is
 * the default log; cvlogInit must come before any write. Cases that change the environment, the
 * sudo ids or the exit path run in forked children, so the test process keeps its own state.
 */
#include "core/log/cvlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/front_end.h"
#include "tests/client/child_helpers.h"
#include "tests/support/local_users.h"
#include "tests/support/temp_dir.h"

namespace {

// getline drops the final newline, so a text ending in "\n" gives one element per line and no
// empty last one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every test gets its own HOME; the shared link lives in the test's private /tmp.
class CvlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    // The environment variables and the shared link are cleared each time, so what one test set
    // cannot steer the next test's cvlogInit.
    unsetenv("CVLOGPRIORITY");
    unsetenv("SUDO_UID");
    unsetenv("SUDO_GID");
    unlink(kCvlogSharedLink);
  }
  std::string logFile() const { return home.file(".corvantis.log"); }
  std::string log() const { return readFile(logFile()); }

  TempDir home;
};

// Builds the regex for an entry's prefix: date, time with milliseconds, the category padded or cut
// to 7 columns, the priority to 6, and the pid right-aligned in 6, so pid 812 appears as "   812".
std::string prefixPattern(const char* category, const char* priority) {
  char pid[16];
  snprintf(pid, sizeof pid, "%6u", static_cast<unsigned>(getpid()));
  char buf[128];
  snprintf(buf, sizeof buf, "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[%-7.7s %-6.6s %s\\] ", category,
           priority, pid);
  return buf;
}

TEST_F(CvlogTest, EntryFormatAndLineEnds) {
  cvlogInit();
  cvlogWrite_private(CVLOG_INFO, CVLOG_CONNECT, "plain %d", 7);
  cvlogWrite_private(CVLOG_DEBUG, CVLOG_EPC, "ends with newline\n");
  cvlogWrite_private(CVLOG_WARN, CVLOG_ROUTING, "first\nsecond");
  // Priority 7 and category 11 are out of range; the expected line shows they are written as
  // "general" and "fatal".
  cvlogWrite_private(7, 11, "clamped");
  cvlogWrite_private(CVLOG_ERROR, CVLOG_CONFIG, "long category");

  auto l = lines(log());
  // Five writes give six lines: the entry with an embedded newline takes two, and an entry that
  // already ends in a newline is not given a second one.
  ASSERT_EQ(l.size(), 6u) << log();
  EXPECT_TRUE(std::regex_match(l[0], std::regex(prefixPattern("connect", "info") + "plain 7"))) << l[0];
  EXPECT_TRUE(std::regex_match(l[1], std::regex(prefixPattern("epc", "debug") + "ends with newline"))) << l[1];
  EXPECT_TRUE(std::regex_match(l[2], std::regex(prefixPattern("routing", "warn") + "first"))) << l[2];
  // The continuation line carries no prefix.
  EXPECT_EQ(l[3], "second");
  EXPECT_TRUE(std::regex_match(l[4], std::regex(prefixPattern("general", "fatal") + "clamped"))) << l[4];
  // Names are cut to the column width.
  EXPECT_TRUE(std::regex_match(l[5], std::regex(prefixPattern("config", "error") + "long category"))) << l[5];
  // The literal check pins the padding: "config" is followed by two spaces to fill its 7 columns.
  EXPECT_NE(l[5].find("[config  error "), std::string::npos) << l[5];
}

TEST_F(CvlogTest, WritesNothingBeforeInit) {
  // Before init the threshold reads as trace, the lowest, yet the write returns 0 and no log file
  // is made.
  EXPECT_EQ(cvlogWrite_private(CVLOG_FATAL, CVLOG_GENERAL, "lost"), 0);
  EXPECT_EQ(cvlogGetPriority(CVLOG_GENERAL), CVLOG_TRACE);
  struct stat st;
  EXPECT_NE(stat(logFile().c_str(), &st), 0);
}

TEST_F(CvlogTest, LevelCheckComesBeforeArgumentEvaluation) {
  cvlogInit();
  int evaluated = 0;
  auto arg = [&] { return ++evaluated; };
  // Debug is below the default info threshold, so the macro must skip evaluating its arguments;
  // the counter proves it.
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%d", arg());
  EXPECT_EQ(evaluated, 0);
  CVLOG(CVLOG_INFO, CVLOG_GENERAL, "%d", arg());
  EXPECT_EQ(evaluated, 1);
  EXPECT_NE(log().find("] 1\n"), std::string::npos);
}

TEST_F(CvlogTest, Thresholds) {
  cvlogInit();
  // After init every category starts at info.
  for (int c = 0; c < kCvlogCategoryCount; ++c) EXPECT_EQ(cvlogGetPriority(c), CVLOG_INFO);
  cvlogSetPriority(CVLOG_GENERAL, CVLOG_WARN);
  // Category numbers outside the table read as the general category's threshold.
  EXPECT_EQ(cvlogGetPriority(-1), CVLOG_WARN);
  EXPECT_EQ(cvlogGetPriority(11), CVLOG_WARN);

  std::string before = log();
  // An invalid priority, invalid categories and an unchanged value are all ignored without any log
  // entry, which the comparison with the earlier text checks.
  cvlogSetPriority(CVLOG_TRAFFIC, 7);
  cvlogSetPriority(11, CVLOG_DEBUG);
  cvlogSetPriority(-1, CVLOG_DEBUG);
  cvlogSetPriority(CVLOG_DNS, CVLOG_INFO);  // unchanged: logs nothing
  EXPECT_EQ(log(), before);
  EXPECT_EQ(cvlogGetPriority(CVLOG_TRAFFIC), CVLOG_INFO);

  cvlogSetPriority(CVLOG_DNS, CVLOG_DEBUG);
  // A real change is logged in the changed category, at the new priority.
  EXPECT_NE(log().find("[dns     debug "), std::string::npos);
  EXPECT_NE(log().find("Changed dns log priority to debug"), std::string::npos);

  // The string form accepts only the exact names found in cvlogCategoryStrings and
  // cvlogPriorityStrings.
  cvlogSetPriorityStr("CVLOG_HTTPS", "CVLOG_ERROR");
  EXPECT_EQ(cvlogGetPriority(CVLOG_HTTPS), CVLOG_ERROR);
  cvlogSetPriorityStr("cvlog_https", "CVLOG_TRACE");  // exact, case-sensitive
  cvlogSetPriorityStr("CVLOG_HTTPS", "trace");
  EXPECT_EQ(cvlogGetPriority(CVLOG_HTTPS), CVLOG_ERROR);

  // A priority of 9 is out of range for all categories together, so nothing changes.
  cvlogSetAllPriorities(9);  // out of range: nothing
  EXPECT_EQ(cvlogGetPriority(CVLOG_HTTPS), CVLOG_ERROR);
}

TEST(CvlogNames, Lookups) {
  struct Case {
    const char* name;
    int category, priority;
  } cases[] = {{"general", 0, -1}, {"epc", 10, -1}, {"fatal", -1, 6}, {"trace", -1, 0},
               {"Epc", -1, -1},    {"", -1, -1},    {nullptr, -1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "null");
    EXPECT_EQ(cvlogCategoryWithName(c.name), c.category);
    EXPECT_EQ(cvlogPriorityWithName(c.name), c.priority);
  }
  EXPECT_STREQ(cvlogCategoryTitles[10], "Endpoint Control");
  EXPECT_STREQ(cvlogCategoryStrings[3], "CVLOG_TRAFFIC");
  EXPECT_STREQ(cvlogPriorityStrings[3], "CVLOG_NOTICE");
}

TEST_F(CvlogTest, EnvironmentPriority) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{"DEBUG", CVLOG_DEBUG}, {"trace", CVLOG_TRACE}, {"CVLOG_DEBUG", CVLOG_INFO}, {"loud", CVLOG_INFO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case forks so that its init reads its own CVLOGPRIORITY and the parent's thresholds are
    // not touched.
    pid_t pid = fork();
    if (pid == 0) {
      setenv("CVLOGPRIORITY", c.value, 1);
      cvlogInit();
      bool ok = true;
      for (int cat = 0; cat < kCvlogCategoryCount; ++cat) ok = ok && cvlogGetPriority(cat) == c.want;
      // _exit ends the child without running the parent's exit handlers or test framework
      // teardown.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(CvlogTest, DebugInitAnnouncesPaths) {
  setenv("CVLOGPRIORITY", "debug", 1);
  testing::internal::CaptureStdout();
  cvlogInit();
  std::string out = testing::internal::GetCapturedStdout();
  // The roll path is the log path plus ".0", and the announcement goes both to standard output and
  // into the log.
  std::string want = "cvlog initialized (cvlogFile = " + logFile() + "; cvlogRoll = " + logFile() + ".0)\n";
  EXPECT_EQ(out, want);
  EXPECT_NE(log().find(want), std::string::npos);
}

TEST_F(CvlogTest, CreatesAndRemovesSharedLink) {
  pid_t pid = fork();
  if (pid == 0) {
    cvlogInit();
    char target[1024] = {};
    if (readlink(kCvlogSharedLink, target, sizeof target - 1) <= 0) _exit(2);
    if (logFile() != target) _exit(3);
    cvlogWrite_private(CVLOG_INFO, CVLOG_GENERAL, "from child");
    // exit is used rather than _exit so that the exit handlers run, and with them the removal of
    // the link.
    exit(0);  // runs cvlogCleanup
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  // lstat looks at the link itself, so a link whose target still exists is still caught.
  EXPECT_NE(lstat(kCvlogSharedLink, &st), 0) << "the link must be removed at exit";
  EXPECT_NE(log().find("from child"), std::string::npos);
}

TEST_F(CvlogTest, FollowsSharedLinkChainOfSameOwner) {
  TempDir other;
  std::string target = other.write("client.log", "");
  std::string hop = other.file("hop");
  ASSERT_EQ(symlink(target.c_str(), hop.c_str()), 0);
  ASSERT_EQ(symlink(hop.c_str(), kCvlogSharedLink), 0);
  cvlogInit();
  // Both hops belong to the same user, so they are followed to the end, and the roll path is built
  // from the final target.
  EXPECT_EQ(std::string(cvlogPath()), target);
  EXPECT_EQ(std::string(cvlogRollPath()), target + ".0");
  cvlogWrite_private(CVLOG_INFO, CVLOG_GENERAL, "via link");
  EXPECT_NE(readFile(target).find("via link"), std::string::npos);
}

TEST_F(CvlogTest, IgnoresSharedLinkToFileOfAnotherOwner) {
  TempDir other;
  std::string foreign = other.write("foreign.log", "");
  // Giving the file to uid 4321, an owner other than the test's, makes init fall back to the home
  // log.
  ASSERT_EQ(chown(foreign.c_str(), 4321, 4321), 0);
  ASSERT_EQ(symlink(foreign.c_str(), kCvlogSharedLink), 0);
  cvlogInit();
  EXPECT_EQ(std::string(cvlogPath()), logFile());
  cvlogWrite_private(CVLOG_INFO, CVLOG_GENERAL, "mine");
  EXPECT_EQ(readFile(foreign), "");
  EXPECT_NE(log().find("mine"), std::string::npos);
  // The other client's link stays in place.
  char t[1024] = {};
  EXPECT_GT(readlink(kCvlogSharedLink, t, sizeof t - 1), 0);
  EXPECT_EQ(foreign, t);
}

TEST_F(CvlogTest, IgnoresForeignLinkToMissingFile) {
  // A link planted by another user must not make this process create files where that user says.
  TempDir other;
  std::string planted = other.file("created-by-victim");
  ASSERT_EQ(symlink(planted.c_str(), kCvlogSharedLink), 0);
  // lchown changes the owner of the link itself, not of the file it names.
  ASSERT_EQ(lchown(kCvlogSharedLink, 4321, 4321), 0);
  cvlogInit();
  cvlogWrite_private(CVLOG_INFO, CVLOG_GENERAL, "entry");
  struct stat st;
  EXPECT_NE(stat(planted.c_str(), &st), 0);
  EXPECT_EQ(std::string(cvlogPath()), logFile());
}

TEST_F(CvlogTest, RotationBoundary) {
  cvlogInit();
  // Exactly 10 MiB is appended to.
  ASSERT_EQ(truncate(home.write(".corvantis.log", "").c_str(), kCvlogRotateSize), 0);
  cvlogWrite_private(CVLOG_INFO, CVLOG_GENERAL, "appended");
  struct stat st;
  ASSERT_EQ(stat(logFile().c_str(), &st), 0);
  EXPECT_GT(st.st_size, kCvlogRotateSize);
  EXPECT_NE(stat((logFile() + ".0").c_str(), &st), 0);

  // One byte more: the next entry first moves the file to ".0" and starts a new one.
  ASSERT_EQ(truncate(logFile().c_str(), kCvlogRotateSize + 1), 0);
  cvlogWrite_private(CVLOG_INFO, CVLOG_GENERAL, "fresh");
  ASSERT_EQ(stat((logFile() + ".0").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kCvlogRotateSize + 1);
  auto l = lines(log());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("] fresh"), std::string::npos);
}

TEST_F(CvlogTest, ConcurrentWritersNeverInterleave) {
  cvlogInit();
  // Eight processes each write 300 entries; each payload has its own length, from 300 to 979
  // bytes, and its own letter, so a line mixing two writers fails the match.
  constexpr int kWriters = 8, kEntries = 300;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string payload(300 + w * 97, static_cast<char>('a' + w));
      for (int i = 0; i < kEntries; ++i) cvlogWrite_private(CVLOG_INFO, CVLOG_TRAFFIC, "w%d i%d %s", w, i, payload.c_str());
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);

  // The pid is padded to six columns, so the pattern allows leading spaces before its digits.
  std::regex entry(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} \[traffic info   +\d+\] w(\d) i(\d+) ([a-h]+))");
  auto l = lines(log());
  // 8 × 300 = 2400 lines, one for each entry.
  ASSERT_EQ(l.size(), static_cast<size_t>(kWriters * kEntries));
  std::vector<int> next(kWriters, 0);
  for (const auto& line : l) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line.substr(0, 120);
    int w = std::stoi(m[1]);
    // next[w] is the index expected next from writer w, so the entries of a writer must appear in
    // order.
    EXPECT_EQ(std::stoi(m[2]), next[w]++);  // each writer's entries whole and in order
    EXPECT_EQ(m[3].str(), std::string(300 + w * 97, static_cast<char>('a' + w)));
  }
}

TEST_F(CvlogTest, SudoOwnership) {
  pid_t pid = fork();
  if (pid == 0) {
    // With the sudo ids set to 0, init must not create the log; the child exits 1 if the file
    // exists.
    setenv("SUDO_UID", "0", 1);
    setenv("SUDO_GID", "0", 1);
    cvlogInit();
    struct stat st;
    _exit(stat(logFile().c_str(), &st) == 0 ? 1 : 0);  // not created at start-up
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The home directory goes to the user's uid first, so a file made for that user can live there.
  ASSERT_TRUE(cvtest::giveTo(home.path(), cvtest::kUserUid, cvtest::kUserGid));
  setenv("SUDO_UID", "1234", 1);
  setenv("SUDO_GID", "2345", 1);
  cvlogInit();
  struct stat st;
  ASSERT_EQ(stat(logFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  // The new log is private to the user: mode 0600 and no other permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // After a rotation the roll file and the new file belong to the user too.
  ASSERT_EQ(truncate(logFile().c_str(), kCvlogRotateSize + 1), 0);
  cvlogWrite_private(CVLOG_INFO, CVLOG_GENERAL, "after rotation");
  ASSERT_EQ(stat((logFile() + ".0").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  ASSERT_EQ(stat(logFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_NE(log().find("after rotation"), std::string::npos);
}

// What the user who ran sudo, or another user of the host, can plant for the client running as
// root: the log goes only into a file of the user the client acts for, in that user's directory, and
// nothing is created, written or handed over anywhere else.
TEST_F(CvlogTest, PlantedLinksAndFilesGetNothing) {
  TempDir attackerDir;     // a directory of the other user
  TempDir rootOnly;        // a directory only root may write
  ASSERT_TRUE(cvtest::giveTo(attackerDir.path(), cvtest::kAttackerUid, cvtest::kAttackerGid));
  const std::string attackerLog = attackerDir.write("log", "");
  ASSERT_TRUE(cvtest::giveTo(attackerLog, cvtest::kAttackerUid, cvtest::kAttackerGid));
  const std::string rootFile = rootOnly.write("secret", "root's\n");
  const std::string notCreated = rootOnly.file("created");

  struct Case {
    const char* name;
    std::function<void()> plant;
    std::vector<std::string> untouched;  // files whose content and owner must not change
  };
  const Case kCases[] = {
      {"another user's link to a file of theirs",
       [&] {
         (void)symlink(attackerLog.c_str(), kCvlogSharedLink);
         (void)lchown(kCvlogSharedLink, cvtest::kAttackerUid, cvtest::kAttackerGid);
       },
       {attackerLog}},
      {"another user's link to a missing file in a root-only directory",
       [&] {
         (void)symlink(notCreated.c_str(), kCvlogSharedLink);
         (void)lchown(kCvlogSharedLink, cvtest::kAttackerUid, cvtest::kAttackerGid);
       },
       {}},
      {"the user's log is a link into a root-only directory",
       [&] { (void)symlink(notCreated.c_str(), logFile().c_str()); }, {}},
      {"the user's log is a hard link to root's file", [&] { (void)link(rootFile.c_str(), logFile().c_str()); },
       {rootFile}},
      {"the user's log is a FIFO", [&] { (void)mkfifo(logFile().c_str(), 0666); }, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case starts from no shared link, no log and no roll file, with home owned by the user
    // again, because an earlier case may have left them changed.
    unlink(kCvlogSharedLink);
    unlink(logFile().c_str());
    unlink((logFile() + ".0").c_str());
    ASSERT_TRUE(cvtest::giveTo(home.path(), cvtest::kUserUid, cvtest::kUserGid));
    c.plant();
    // The sudo environment and the init go into a child, so each case starts from a fresh logger
    // state.
    pid_t pid = fork();
    if (pid == 0) {
      setenv("SUDO_UID", "1234", 1);
      setenv("SUDO_GID", "2345", 1);
      cvlogInit();
      cvlogWrite_private(CVLOG_INFO, CVLOG_GENERAL, "routes of the session");
      _exit(0);
    }
    // The deadline turns a block, for example on opening the FIFO, into a failed check instead of
    // a stuck test.
    auto status = waitWithDeadline(pid);
    ASSERT_TRUE(status) << "the client hung";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(cvtest::exists(notCreated));
    EXPECT_EQ(readFile(attackerLog), "");
    EXPECT_EQ(readFile(rootFile), "root's\n");
    EXPECT_EQ(cvtest::ownerOf(rootFile), 0);
    EXPECT_EQ(cvtest::ownerOf(attackerLog), static_cast<long>(cvtest::kAttackerUid));
    // When the home log could be used, it is the user's own, private file.
    struct stat st;
    // Ownership and mode are checked only when the home log ended up a plain file with a single
    // link; in the other cases it may still be what was planted.
    if (lstat(logFile().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      EXPECT_EQ(st.st_uid, cvtest::kUserUid);
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
  }
  unlink(kCvlogSharedLink);
}

// The pppd hook runs are root without HOME: they add to the log of the user a root client made the
// link for, but only to a file that is already there.
TEST_F(CvlogTest, RootRunFollowsRootLinkIntoTheUsersExistingLog) {
  ASSERT_TRUE(cvtest::giveTo(home.path(), cvtest::kUserUid, cvtest::kUserGid));
  ASSERT_EQ(symlink(logFile().c_str(), kCvlogSharedLink), 0);
  // The missing case runs first, so the check that no file gets created happens before the present
  // case creates one.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "log present" : "log missing");
    if (present) {
      home.write(".corvantis.log", "");
      ASSERT_TRUE(cvtest::giveTo(logFile(), cvtest::kUserUid, cvtest::kUserGid));
    }
    pid_t pid = fork();
    if (pid == 0) {
      // Without HOME, only the root-made shared link can lead the logger to the user's log.
      unsetenv("HOME");
      cvlogInit();
      cvlogWrite_private(CVLOG_INFO, CVLOG_CONNECT, "PPP interface up");
      _exit(0);
    }
    ASSERT_TRUE(waitWithDeadline(pid));
    EXPECT_EQ(cvtest::exists(logFile()), present);
    if (present) {
      EXPECT_NE(log().find("PPP interface up"), std::string::npos);
      EXPECT_EQ(cvtest::ownerOf(logFile()), static_cast<long>(cvtest::kUserUid));
    }
  }
  unlink(kCvlogSharedLink);
  // A log in /tmp is removed as well, so no file there outlives the test.
  unlink("/tmp/.corvantis.log");
}

// Texts from the appliance are data: on the terminal they pass the printable rule (lines kept), in
// the log their control characters are escapes, and a "%" in them is never a format.
TEST_F(CvlogTest, ControlCharactersReachNeitherTerminalNorLogRaw) {
  cvlogInit();
  // The literal is split after \x9b because otherwise the hex escape would swallow the following
  // "1".
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J%s%n\xc2\x9b" "1m\r";
  testing::internal::CaptureStdout();
  cvlogUser(CVLOG_ERROR, CVLOG_AUTH, "message: %s\nsecond line", hostile.c_str());
  // On the terminal each control byte and the two-byte \xc2\x9b each show as a single '?', the
  // newline is kept, and "%s%n" is printed as plain text because it only comes in as an argument.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "message: ?]0;owned??[2J%s%n?1m?\nsecond line\n");
  // In the log the same bytes become upper-case \xNN escapes, one per byte, while the newline
  // stays a real line break.
  EXPECT_NE(log().find("message: \\x1B]0;owned\\x07\\x1B[2J%s%n\\xC2\\x9B1m\\x0D\nsecond line\n"), std::string::npos)
      << log();
}

TEST_F(CvlogTest, PerrorPrintsAndLogs) {
  cvlogInit();
  errno = ENOENT;
  testing::internal::CaptureStdout();
  cvperror("open thing");
  std::string out = testing::internal::GetCapturedStdout();
  // The printed form is the text, strerror's message and the errno number in parentheses.
  EXPECT_EQ(out, "open thing: No such file or directory (2)\n");
  // The entry goes into the general category at error.
  EXPECT_NE(log().find("[general error ") , std::string::npos);
  EXPECT_NE(log().find("open thing: No such file or directory (2)"), std::string::npos);
}

TEST_F(CvlogTest, UserMessageIsPrintedWhateverTheThreshold) {
  cvlogInit();
  testing::internal::CaptureStdout();
  cvlogUser(CVLOG_DEBUG, CVLOG_CONNECT, "shown %s", "always");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown always\n");
  // The message is printed even below the threshold, but the log entry still follows the
  // threshold.
  EXPECT_EQ(log().find("shown always"), std::string::npos);  // debug is below the info threshold
}

// What the core tells the user goes to the registered front end (the GUI's would show it there),
// never to standard output behind its back; the log still gets its entry.
TEST_F(CvlogTest, UserMessagesGoToTheFrontEnd) {
  struct Recording : FrontEnd {
    void showMessage(std::string_view text) override { shown += text; }
    std::string shown;
  } frontEnd;
  cvlogInit();
  setFrontEnd(&frontEnd);
  testing::internal::CaptureStdout();
  cvlogUser(CVLOG_ERROR, CVLOG_CONNECT, "shown %s", "there");
  errno = ENOENT;
  cvperror("open thing");
  const std::string out = testing::internal::GetCapturedStdout();
  setFrontEnd(nullptr);
  // Each message reaches the front end with a trailing newline, in the order it was sent.
  EXPECT_EQ(frontEnd.shown, "shown there\nopen thing: No such file or directory (2)\n");
  EXPECT_EQ(out, "");
  EXPECT_NE(log().find("shown there"), std::string::npos);
}

TEST(NumberFiles, Readers) {
  TempDir dir;
  struct Case {
    const char* content;
    unsigned pid;
    int value;
  } cases[] = {{"812\n", 812, 812}, {"letters", 0, 0}, {"", 0, 0}, {"-5\n", 4294967291u, -5}, {"  42 rest", 42, 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string p = dir.write("n", c.content);
    EXPECT_EQ(get_pid_from_file(p.c_str()), c.pid);
    EXPECT_EQ(get_int_from_file(p.c_str()), c.value);
  }
  EXPECT_EQ(get_pid_from_file(dir.file("missing").c_str()), 0u);
  EXPECT_EQ(get_int_from_file(nullptr), 0);
  // With no pid file the answer is 0; once /etc/ppp/corvantis.pid holds 4711, it reads 4711.
  EXPECT_EQ(sslvpn_get_corvantis_pid(), 0u);
  std::ofstream("/etc/ppp/corvantis.pid") << "4711\n";
  EXPECT_EQ(sslvpn_get_corvantis_pid(), 4711u);
}

}  // namespace
