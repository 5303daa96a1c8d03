// Run through sudo, the client gives the agent, its unpacking and the browser the invoking user's
// identity. The test plays sudo: SUDO_UID names an unprivileged user whose password-database entry
// (bind-mounted over /etc/passwd in this test's namespace) has a home of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/epc/epc_install.h"
#include "core/epc/quarantine_page.h"
#include "tests/client/private_mounts.h"
#include "tests/epc/epc_fixture.h"
#include "tests/support/test_archives.h"
#include "tests/support/wait_until.h"

namespace {

using cvtest::Exchange;
using epctest::EpcTest;
using namespace std::chrono_literals;

// Matches SUDO_UID, SUDO_GID and the uid of the password entry written in SetUp. Ownership checks
// and chownTree use it.
constexpr uid_t kUser = 65534;

// lchown changes the owner of symlinks themselves, not their targets. The tree's root is changed
// after its contents. This is needed because files the test creates belong to root, and a
// directory level not owned by the user is not used.
void chownTree(const std::string& path) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
    EXPECT_EQ(lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
  EXPECT_EQ(lchown(path.c_str(), kUser, kUser), 0);
}

// Waits until the file at `path` holds at least one whole line: the writer creates it before it
// writes.
bool waitForLine(const std::string& path) {
  // Polls until the file ends with a newline, so a file that exists but is only partly written is
  // not taken as done.
  return cvtest::waitUntil([&] { return readFile(path).ends_with('\n'); });
}

// Fixture that plays sudo: it bind-mounts a password file naming the user and sets the SUDO_
// variables. CV_TEST_LEAK is set in the client's environment to see whether it reaches the agent.
class SudoTest : public EpcTest {
 protected:
  void SetUp() override {
    EpcTest::SetUp();
    // Skips the whole test unless the test runs in the private namespaces that allow the bind
    // mount.
    if (!isolated()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
    // Everyone may pass through the test's directory; the user's home belongs to the user.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    userHome_ = dir_.path() + "/home";
    ASSERT_TRUE(std::filesystem::create_directory(userHome_));
    ASSERT_EQ(chown(userHome_.c_str(), kUser, kUser), 0);
    // Two entries: root, and cvtester with uid and gid 65534 and userHome_ as its home.
    const std::string passwd = dir_.write(
        "passwd", "root:x:0:0:root:/root:/bin/sh\ncvtester:x:65534:65534:test:" + userHome_ + ":/usr/sbin/nologin\n");
    passwdMount_ = std::make_unique<TestMount>(TestMount::bind(passwd, "/etc/passwd"));
    ASSERT_TRUE(passwdMount_->ok());
    setenv("SUDO_UID", "65534", 1);
    setenv("SUDO_GID", "65534", 1);
    setenv("SUDO_USER", "cvtester", 1);
    setenv("CV_TEST_LEAK", "root's environment", 1);
  }
  // The mount is reset last, so /etc/passwd goes back only after the base fixture has torn down.
  void TearDown() override {
    unsetenv("CV_TEST_LEAK");
    EpcTest::TearDown();
    passwdMount_.reset();
  }
  std::string userAgentDir() const { return userHome_ + "/.quenzor/EPC"; }
  // The test agent appends one line per call to this file, stating its uid, so the tests can see
  // who ran it and with what.
  std::vector<std::string> userAgentCalls() const { return epctest::fileLines(userAgentDir() + "/test-agent-calls"); }

  TempDir dir_;
  std::string userHome_;
  std::unique_ptr<TestMount> passwdMount_;
};

// Both checks run as uid 65534, with CV_TEST_LEAK unset and HOME set to the user's home.
// gEpcProxyHandle stays null, and no agent directory appears under root's HOME.
TEST_F(SudoTest, LibraryRunsAsTheInvokingUserWithACleanEnvironment) {
  cvtest::installAgentLibrary(userAgentDir(), "4.3.10", "holds PROCESS,sshd\nenv CV_TEST_LEAK\nenv HOME\n");
  chownTree(userHome_ + "/.quenzor");
  UniqueFd tunnelLike(open("/dev/null", O_RDWR));
  ASSERT_TRUE(tunnelLike);
  EXPECT_EQ(epcProfileCheckNew("Literal,PROCESS,sshd"), 0);
  EXPECT_EQ(epcProfileCheckNew("Literal,PROCESS,cron"), 1);
  EXPECT_EQ(gEpcProxyHandle, nullptr) << "the client itself never loads the appliance's code";
  EXPECT_EQ(userAgentCalls(),
            (std::vector<std::string>{"lib uid=65534 Literal,PROCESS,sshd", "env uid=65534 CV_TEST_LEAK=<unset>",
                                      "env uid=65534 HOME=" + userHome_, "lib uid=65534 Literal,PROCESS,cron",
                                      "env uid=65534 CV_TEST_LEAK=<unset>", "env uid=65534 HOME=" + userHome_}));
  EXPECT_FALSE(std::filesystem::exists(agentDir())) << "root's HOME is not where the user's agent lives";

  // The agent's process holds nothing of the client's but the pipe its answer goes back through.
  std::ofstream(userAgentDir() + "/test-agent-plan") << "fds\n";
  EXPECT_EQ(epcProfileCheckNew("Literal,PROCESS,sshd"), 1);
  const auto calls = userAgentCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().starts_with("fds uid=65534 ")) << calls.back();
  // No space after the prefix means exactly one descriptor was listed.
  EXPECT_EQ(calls.back().find(' ', strlen("fds uid=65534 ")), std::string::npos) << "one descriptor: " << calls.back();
}

// The agent lives in the home the client uses for every file of the user: $HOME when it is the
// user's, else the one the password database names; a level on the way that is not the user's is
// not used.
TEST_F(SudoTest, AgentDirectoryFollowsTheUsersHome) {
  // ownHome belongs to the user. HOME set to it is used as is, while HOME set to root's home falls
  // back to the home in the password file.
  const std::string ownHome = dir_.path() + "/own";
  ASSERT_TRUE(std::filesystem::create_directory(ownHome));
  ASSERT_EQ(chown(ownHome.c_str(), kUser, kUser), 0);
  struct Case {
    const char* name;
    std::string home;
    std::string want;
  };
  const Case kCases[] = {
      {"HOME is the user's", ownHome, ownHome + "/.quenzor/EPC"},
      {"HOME is root's", home_.path(), userAgentDir()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    setenv("HOME", c.home.c_str(), 1);
    EXPECT_EQ(epcAgentDirectory(), c.want);
  }
  setenv("HOME", ownHome.c_str(), 1);
  // Created by root, so the directory is refused until chownTree hands it to the user.
  std::filesystem::create_directories(ownHome + "/.quenzor/EPC");  // root's
  EXPECT_FALSE(openEpcAgentDirectory(false).valid());
  chownTree(ownHome + "/.quenzor");
  EXPECT_TRUE(openEpcAgentDirectory(false).valid());
  // Puts HOME back to the fixture's home for the tests that follow.
  setenv("HOME", home_.path().c_str(), 1);
}

// Profile checks go to the program agent through epcProfileCheck, and host information goes to the
// library. Index 0 is in the plan and gives 1 with "EID-42". Index 3 is not and gives 0.
TEST_F(SudoTest, ProgramAndHostInformationAsTheInvokingUser) {
  // Both agents read the one plan beside them.
  const char* kPlan = "holds av-good\nosinfo 0 EID-42\n";
  cvtest::installAgentProgram(userAgentDir(), "2.0", kPlan);
  cvtest::installAgentLibrary(userAgentDir(), "4.3.10", kPlan);
  chownTree(userHome_ + "/.quenzor");
  EXPECT_EQ(epcProfileCheck("Literal,OPSWATAV,av-good"), 0);
  EXPECT_EQ(epcProfileCheck("Literal,OPSWATAV,av-bad"), 1);
  char out[64] = {};
  EXPECT_EQ(epcGetOsInfo(0, out, sizeof out), 1);
  EXPECT_STREQ(out, "EID-42");
  EXPECT_EQ(epcGetOsInfo(3, out, sizeof out), 0);
  EXPECT_EQ(userAgentCalls(), (std::vector<std::string>{"prog uid=65534 Literal,OPSWATAV,av-good",
                                                        "prog uid=65534 Literal,OPSWATAV,av-bad",
                                                        "lib uid=65534 osinfo 0", "lib uid=65534 osinfo 3"}));
}

// lstat checks the entries themselves, including the library file and version, which must all be
// owned by the user.
TEST_F(SudoTest, PackageIsUnpackedAsTheInvokingUser) {
  appliance_.add(Exchange::reply(200, "OK", {}, cvtest::agentLibraryPackage("4.3.10", "")));
  testing::internal::CaptureStdout();
  EXPECT_EQ(installEpcAgent(ctx_.get(), host().c_str(), token_, 1, 5), 0);
  testing::internal::GetCapturedStdout();
  for (const char* path : {"/.quenzor", "/.quenzor/EPC", "/.quenzor/EPC/libCorvantisEpc.so", "/.quenzor/EPC/version"}) {
    SCOPED_TRACE(path);
    struct stat st;
    ASSERT_EQ(lstat((userHome_ + path).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
  }
  char version[kEpcVersionSize];
  EXPECT_EQ(getEpcInstallVersion(version, sizeof version, 1), 0);
  EXPECT_STREQ(version, "4.3.10");
}

// A SUDO_UID that is not a number makes the check return -1, and the agent records no call.
TEST_F(SudoTest, UnusableSudoUidRunsNothing) {
  cvtest::installAgentLibrary(userAgentDir(), "4.3.10", "holds PROCESS\n");
  chownTree(userHome_ + "/.quenzor");
  setenv("SUDO_UID", "not-a-number", 1);
  EXPECT_EQ(epcProfileCheckNew("Literal,PROCESS,sshd"), -1);
  EXPECT_TRUE(userAgentCalls().empty());
}

// PATH is narrowed to bin_ so that only the test's scripts can be found. The record directory is
// made writable by all so a browser running as the user can write to it. The policy asks for the
// custom message.
class QuarantineBrowser : public SudoTest {
 protected:
  void SetUp() override {
    SudoTest::SetUp();
    if (IsSkipped()) return;
    startLog();
    bin_ = dir_.path() + "/bin";
    record_ = dir_.path() + "/record/opened";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(dir_.path() + "/record");
    ASSERT_EQ(chmod((dir_.path() + "/record").c_str(), 0777), 0);
    // Saved here and restored in TearDown before the base fixture's teardown.
    savedPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", bin_.c_str(), 1);
    epc::storePolicy({.showCustomMsg = 1});
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    SudoTest::TearDown();
  }
  // A stand-in browser that notes who ran it and with which arguments.
  void addBrowser(const std::string& name) {
    const std::string path = bin_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $(/usr/bin/id -u) $# $1\" >> " << record_ << "\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  std::string address() const { return "https://" + host() + "/cgi-bin/epcquarantine?action=show"; }
  // Counts log lines for browser attempts. xdg-open is not counted among them.
  size_t tries() const {
    size_t n = 0;
    for (const std::string& line : epctest::fileLines(cvlogPath()))
      n += line.find("showEpcQuarantineMsg:Try command(") != std::string::npos;
    return n;
  }

  std::string bin_, record_, savedPath_;
};

// xdg-open is missing, so it is logged as not found. Then firefox, mozilla and chrome are tried in
// that order, and chrome, the first one present, runs as the user with the address as its only
// argument. Opera is never started.
TEST_F(QuarantineBrowser, FirstBrowserThatStartsGetsTheAddressAsItsOneArgument) {
  addBrowser("chrome");
  addBrowser("opera");
  EXPECT_EQ(showEpcQuarantineMsg(host().c_str()), 0);
  ASSERT_TRUE(waitForLine(record_));
  EXPECT_EQ(readFile(record_), "chrome 65534 1 " + address() + "\n");
  EXPECT_EQ(tries(), 3u) << "firefox, mozilla, then chrome";
  EXPECT_NE(logText().find("xdg-open not found"), std::string::npos);
}

// When xdg-open is found, it alone gets the address and no browser attempt is logged.
TEST_F(QuarantineBrowser, XdgOpenComesFirst) {
  addBrowser("xdg-open");
  addBrowser("firefox");
  EXPECT_EQ(showEpcQuarantineMsg(host().c_str()), 0);
  ASSERT_TRUE(waitForLine(record_));
  EXPECT_EQ(readFile(record_), "xdg-open 65534 1 " + address() + "\n");
  EXPECT_EQ(tries(), 0u);
}

// With no browser on PATH the call returns nonzero after trying each of six names once.
TEST_F(QuarantineBrowser, NoBrowserAtAll) {
  EXPECT_NE(showEpcQuarantineMsg(host().c_str()), 0);
  EXPECT_EQ(tries(), 6u) << "every browser is tried once";
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// With showCustomMsg at 0 the call returns 0 without trying any browser.
TEST_F(QuarantineBrowser, NothingWhenTheApplianceDidNotAsk) {
  addBrowser("firefox");
  epc::storePolicy({.showCustomMsg = 0});
  EXPECT_EQ(showEpcQuarantineMsg(host().c_str()), 0);
  // Browsers are started (and waited for until they run) before the call returns.
  EXPECT_EQ(logText().find("Try to open URL"), std::string::npos) << logText();
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
