/*
 * Tests the file helpers over files in a temporary directory: three line searches that return the
 * 0-based index of the first or last matching line, grep's 1-or-0 answer, touch and fileExists.
 * The searches run from one table over a shared text, with extra cases for CRLF lines, very long
 * lines, unreadable input and trace logging. grep is also fed shell metacharacters in both the
 * pattern and the path, and the test checks that none of them runs a command. Null, empty, missing
 * or directory inputs are expected to give -1 from the searches and 0 from the other helpers.
 */
#include "core/client/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "core/log/cvlog.h"
#include "tests/support/temp_dir.h"

namespace {

using SearchFn = int (*)(const char*, const char*, bool);

// Lines 0-6; "ab" stands alone on lines 2 and 5, line 6 has no line feed.
constexpr char kText[] = "alpha\nbeta ab\nab\nab \r\nabc\nab\nlast ab";

TEST(LineSearch, FirstAndLastMatches) {
  TempDir dir;
  const std::string path = dir.write("f", kText);
  struct Case {
    const char* name;
    SearchFn fn;
    const char* text;
    int first;
    int last;
  };
  const Case kCases[] = {
      {"whole line", indexOfLineInFile, "ab", 2, 5},
      {"whole line without line feed", indexOfLineInFile, "last ab", 6, 6},
      {"whole line never partial", indexOfLineInFile, "abc\n", -1, -1},
      {"carriage return stays in the line", indexOfLineInFile, "ab \r", 3, 3},
      {"prefix", indexOfPrefixInFile, "ab", 2, 5},
      {"prefix longer than the line", indexOfPrefixInFile, "alphabet", -1, -1},
      {"empty prefix matches every line", indexOfPrefixInFile, "", 0, 6},
      {"substring", indexOfSubstringInFile, "ab", 1, 6},
      {"substring sees the line feed", indexOfSubstringInFile, "a\n", 0, 0},
      {"substring sees the carriage return", indexOfSubstringInFile, " \r\n", 3, 3},
      {"nothing found", indexOfSubstringInFile, "zeta", -1, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fn(c.text, path.c_str(), true), c.first);
    EXPECT_EQ(c.fn(c.text, path.c_str(), false), c.last);
  }
}

// Only the line feed is stripped, so "two" misses and "two\r" is found at index 1.
TEST(LineSearch, CrLfLinesNeverMatchWithoutTheCarriageReturn) {
  TempDir dir;
  const std::string path = dir.write("crlf", "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(indexOfLineInFile("two", path.c_str(), true), -1);
  EXPECT_EQ(indexOfLineInFile("two\r", path.c_str(), true), 1);
}

// The 100006-byte line must be read as one line. Read in pieces, it would not equal the target,
// and the line indexes after it would shift, yet "b" is still expected at index 2.
TEST(LineSearch, LongLinesAreReadWhole) {
  TempDir dir;
  const std::string longLine(100000, 'x');
  const std::string path = dir.write("long", "a\n" + longLine + "needle\nb\n");
  EXPECT_EQ(indexOfLineInFile((longLine + "needle").c_str(), path.c_str(), true), 1);
  EXPECT_EQ(indexOfSubstringInFile("needle", path.c_str(), true), 1);
  EXPECT_EQ(indexOfLineInFile("b", path.c_str(), true), 2);
}

// A missing file, a null path and a null target each give -1 from all three searches.
TEST(LineSearch, UnreadableInputGivesMinusOne) {
  TempDir dir;
  const std::string path = dir.write("f", kText);
  const std::string missing = dir.file("missing");
  for (SearchFn fn : {indexOfLineInFile, indexOfPrefixInFile, indexOfSubstringInFile}) {
    EXPECT_EQ(fn("ab", missing.c_str(), true), -1);
    EXPECT_EQ(fn("ab", nullptr, false), -1);
    EXPECT_EQ(fn(nullptr, path.c_str(), true), -1);
  }
}

// With every priority at trace level, each call is expected to log its three inputs and its
// result, showing null as <NULL>. The null call proves that logging copes with null inputs and
// still returns -1.
TEST(LineSearch, LineSearchLogsInputsLinesAndResult) {
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  cvlogInit();
  cvlogSetAllPriorities(CVLOG_TRACE);
  const std::string path = home.write("f", "one\ntwo\n");
  EXPECT_EQ(indexOfLineInFile("two", path.c_str(), true), 1);
  EXPECT_EQ(indexOfLineInFile(nullptr, nullptr, false), -1);

  const std::string log = readFile(cvlogPath());
  for (const std::string& want :
       {std::string("indexOfLineInFile:target = two\n"), "indexOfLineInFile:filePath = " + path + "\n",
        std::string("indexOfLineInFile:first = true\n"), std::string("indexOfLineInFile:Returning 1\n"),
        std::string("indexOfLineInFile:target = <NULL>\n"), std::string("indexOfLineInFile:filePath = <NULL>\n"),
        std::string("indexOfLineInFile:first = false\n"), std::string("indexOfLineInFile:Returning -1\n")}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\nin log:\n" << log;
  }
  // Each line read is traced with the function name and a source line, without its line feed.
  for (const char* line : {"one", "two"}) {
    // \d+ stands for the source line, which varies, and the angle brackets fix the traced line's
    // exact end, without its line feed.
    const std::regex traced(std::string(R"(indexOfLineInFile:\d+:line = <)") + line + ">\n");
    EXPECT_TRUE(std::regex_search(log, traced)) << line << "\nin log:\n" << log;
  }
}

// grep gives 1 on a match and 0 otherwise, reading the pattern as a basic regular expression. The
// file name holds a blank, and the content holds quotes and a dollar sign, so any shell splitting
// or expansion would turn these matches into misses. A missing file, a null pattern or a null path
// each give 0.
TEST(Grep, Table) {
  TempDir dir;
  const std::string path = dir.write("file with space", "first line\nkey = 'v' \"q\" $HOME\n");
  struct Case {
    const char* name;
    const char* pattern;
    int want;
  };
  const Case kCases[] = {
      {"plain", "first", 1},
      {"basic regular expression", "^key = .v.", 1},
      {"anchored miss", "^line", 0},
      {"blank inside the pattern", "first line", 1},
      {"quotes and dollar reach grep unchanged", "'v' \"q\" $HOME", 1},
      {"no match", "absent", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grep(c.pattern, path.c_str()), c.want);
  }
  EXPECT_EQ(grep("first", dir.file("missing").c_str()), 0);
  EXPECT_EQ(grep(nullptr, path.c_str()), 0);
  EXPECT_EQ(grep("first", nullptr), 0);
}

// Each value embeds a command in a different shell syntax: command substitution, leaving double or
// single quotes, and backquotes. Each is used once as the pattern and once appended to the path,
// and the marker file would exist if any of them had run.
TEST(Grep, ValuesNeverRunAsCommands) {
  TempDir dir;
  const std::string marker = dir.file("ran");
  const std::string path = dir.write("f", "text\n");
  const std::string attacks[] = {"$(touch " + marker + ")", "\"; touch " + marker + "; \"", "`touch " + marker + "`",
                                 "x' ; touch " + marker + " ; '"};
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack);
    EXPECT_EQ(grep(attack.c_str(), path.c_str()), 0);
    EXPECT_EQ(grep("text", (path + attack).c_str()), 0);
    EXPECT_EQ(access(marker.c_str(), F_OK), -1);
  }
}

// touch gives 1 after creating a new file or leaving an existing one with its content unchanged.
// It gives 0 for a null or empty path, a missing parent directory or a directory.
TEST(Touch, CreatesOrKeeps) {
  TempDir dir;
  const std::string fresh = dir.file("new");
  EXPECT_EQ(touch(fresh.c_str()), 1);
  EXPECT_EQ(access(fresh.c_str(), F_OK), 0);

  const std::string existing = dir.write("old", "keep me");
  EXPECT_EQ(touch(existing.c_str()), 1);
  EXPECT_EQ(readFile(existing), "keep me");

  EXPECT_EQ(touch(nullptr), 0);
  EXPECT_EQ(touch(""), 0);
  EXPECT_EQ(touch(dir.file("no/such/dir").c_str()), 0);
  EXPECT_EQ(touch(dir.path().c_str()), 0);  // a directory cannot be opened for appending
}

// fileExists gives 1 for a file or a directory and 0 for a missing path, an empty string or null.
// A link whose target is missing also gives 0, so links are followed.
TEST(FileExists, Table) {
  TempDir dir;
  const std::string file = dir.write("f", "");
  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  struct Case {
    const char* name;
    const char* path;
    int want;
  };
  const Case kCases[] = {
      {"file", file.c_str(), 1},         {"directory", dir.path().c_str(), 1},
      {"missing", "/nonexistent/x", 0},  {"dangling link", dangling.c_str(), 0},
      {"empty", "", 0},                  {"null", nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileExists(c.path), c.want);
  }
}

}  // namespace
