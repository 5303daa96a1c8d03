/*
 * Tests the endpoint-control agent layer: judging one condition through an agent shared library
 * loaded with dlopen or through a separate agent program, reading host information from the
 * library, and finding the agent directory under the test's HOME. Each test installs a scripted
 * test agent in agentDir(). The agent appends one line per call to test-agent-calls: "lib" or
 * "prog", the caller's uid, then the condition it was given. A loaded library stays in
 * gEpcProxyHandle and gEvaluateFnp between calls, and only the fixture's reset unloads it.
 */
#include "core/epc/epc_agent.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "tests/epc/epc_fixture.h"
#include "tests/support/test_archives.h"

namespace {

using epctest::EpcTest;

// Logging starts in SetUp, so every test here can search logText().
class EpcAgent : public EpcTest {
 protected:
  void SetUp() override {
    EpcTest::SetUp();
    startLog();
  }
  // Keeps the recorded calls that start with `who`, in call order and each ended by a newline, so
  // "lib" leaves out the program's calls; with no match the result is empty.
  std::string agentCallsFor(const char* who) const {
    std::string out;
    for (const std::string& line : agentCalls())
      if (line.starts_with(who)) out += line + "\n";
    return out;
  }
};

// The script makes sshd hold, so the library answers 0 for it and 1 for cron; the handle and entry
// point are still set after both calls, so the library stays loaded between conditions.
TEST_F(EpcAgent, LibraryJudgesConditionsAndStaysLoaded) {
  cvtest::installAgentLibrary(agentDir(), "4.3.10", "holds PROCESS,sshd\n");
  EXPECT_EQ(epcProfileCheckNew("Literal,PROCESS,sshd"), 0);
  EXPECT_EQ(epcProfileCheckNew("Literal,PROCESS,cron"), 1);
  EXPECT_NE(gEpcProxyHandle, nullptr);
  EXPECT_NE(gEvaluateFnp, nullptr);
  EXPECT_EQ(agentCallsFor("lib"), "lib uid=0 Literal,PROCESS,sshd\nlib uid=0 Literal,PROCESS,cron\n");
}

// Nothing is installed yet, so loading fails, -1 comes back and no handle is kept.
TEST_F(EpcAgent, MissingLibraryOrEntryPointCannotJudge) {
  EXPECT_EQ(epcProfileCheckNew("Literal,PROCESS,sshd"), -1);
  EXPECT_EQ(gEpcProxyHandle, nullptr);
  EXPECT_NE(logText().find("Load EPC library(libCorvantisEpc.so) failed. error("), std::string::npos) << logText();

  // A library by that name without the entry point (zlib, which this program uses anyway) is
  // unloaded again.
  Dl_info zlib{};
  // dladdr gives the path of the shared object that holds zlibVersion, a real library that lacks
  // the agent's entry point.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &zlib), 0);
  std::filesystem::create_directories(agentDir());
  std::filesystem::copy_file(zlib.dli_fname, agentDir() + "/libCorvantisEpc.so");
  EXPECT_EQ(epcProfileCheckNew("Literal,PROCESS,sshd"), -1);
  EXPECT_EQ(gEpcProxyHandle, nullptr);
  EXPECT_EQ(gEvaluateFnp, nullptr);
  EXPECT_NE(logText().find("dlsym failed. error("), std::string::npos) << logText();
}

// The agent program's exit tells the verdict: 0 holds, 1 does not, any other exit (here 7) or
// death by a signal gives -1.
TEST_F(EpcAgent, ProgramExitStatuses) {
  cvtest::installAgentProgram(agentDir(), "2.0", "holds av-good\nexit 7 av-odd\nsignal av-crash\n");
  struct Case {
    const char* literal;
    int want;
  };
  const Case kCases[] = {{"Literal,OPSWATAV,av-good", 0}, {"Literal,OPSWATAV,av-bad", 1},
                         {"Literal,OPSWATAV,av-odd", -1}, {"Literal,OPSWATAV,av-crash", -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.literal);
    testing::internal::CaptureStdout();
    EXPECT_EQ(epcProfileCheck(c.literal), c.want);
    const std::string out = testing::internal::GetCapturedStdout();
    // Only the case killed by a signal prints the execl message; the other outcomes print nothing.
    EXPECT_EQ(out, c.literal == std::string("Literal,OPSWATAV,av-crash") ? "EPC: execl epc agent failed.\n" : "");
  }
  // Run as "epcagent -t -l <condition>": the program records anything else as bad arguments.
  EXPECT_EQ(agentCallsFor("prog"),
            "prog uid=0 Literal,OPSWATAV,av-good\nprog uid=0 Literal,OPSWATAV,av-bad\n"
            "prog uid=0 Literal,OPSWATAV,av-odd\nprog uid=0 Literal,OPSWATAV,av-crash\n");
}

// With the "fds" line, the agent records every open descriptor beyond the standard streams; the
// empty tail of "fds uid=0 " shows it got none.
TEST_F(EpcAgent, ProgramInheritsOnlyTheStandardStreams) {
  cvtest::installAgentProgram(agentDir(), "2.0", "fds\n");
  // As the tunnel's pseudo-terminal would be: open, and not marked close-on-exec.
  UniqueFd tunnelLike(open("/dev/null", O_RDWR));
  ASSERT_TRUE(tunnelLike);
  // The script holds nothing, so the condition does not hold and the answer is 1.
  EXPECT_EQ(epcProfileCheck("Literal,OPSWATAV,x"), 1);
  EXPECT_EQ(agentCalls(), (std::vector<std::string>{"prog uid=0 Literal,OPSWATAV,x", "fds uid=0 "}));
  EXPECT_EQ(fcntl(tunnelLike.get(), F_GETFD) & FD_CLOEXEC, 0) << "the client's own descriptor is unchanged";
}

TEST_F(EpcAgent, MissingProgram) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(epcProfileCheck("Literal,OPSWATAV,x"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "EPC Agent not exist.\n");
}

// With gEPCNewAgentSupport at 0, OPSWATAV goes to the program (which holds it, 0) and FILE goes to
// the library (1); at 1, OPSWATPFW goes to the library as well.
TEST_F(EpcAgent, EvaluatorChoice) {
  cvtest::installAgentLibrary(agentDir(), "4.3.10", "holds OPSWATAV\n");
  cvtest::installAgentProgram(agentDir(), "2.0", "holds OPSWATAV\n");
  gEPCNewAgentSupport = 0;
  EXPECT_EQ(epc::judgeWithAgent("Literal,OPSWATAV,x"), 0);
  EXPECT_EQ(epc::judgeWithAgent("Literal,FILE,/x"), 1);
  gEPCNewAgentSupport = 1;
  EXPECT_EQ(epc::judgeWithAgent("Literal,OPSWATPFW,y"), 1);
  EXPECT_EQ(agentCalls(), (std::vector<std::string>{"prog uid=0 Literal,OPSWATAV,x", "lib uid=0 Literal,FILE,/x",
                                                    "lib uid=0 Literal,OPSWATPFW,y"}));
}

// Without a library the call fails with -1 and leaves the buffer as it was.
TEST_F(EpcAgent, HostInformation) {
  char out[16] = "junk";
  EXPECT_EQ(epcGetOsInfo(0, out, sizeof out), -1);
  EXPECT_STREQ(out, "junk");

  cvtest::installAgentLibrary(agentDir(), "4.3.10", "osinfo 0 EID-0123456789abcdef\nosinfo 2 Linux\n");
  EXPECT_EQ(epcGetOsInfo(0, out, sizeof out), 1);
  // The 20-character EID is cut to 15 characters plus the terminator, to fit the 16-byte buffer.
  EXPECT_STREQ(out, "EID-0123456789a") << "cut to the buffer";
  EXPECT_EQ(epcGetOsInfo(2, out, sizeof out), 1);
  EXPECT_STREQ(out, "Linux");
  // The script gives no item 1, so the call returns 0 and logs the failure.
  EXPECT_EQ(epcGetOsInfo(1, out, sizeof out), 0);
  EXPECT_NE(logText().find("Failed to get EID"), std::string::npos);
  EXPECT_NE(logText().find("Get EID(Linux)"), std::string::npos);
}

// .quenzor is a link to another directory, so opening the agent directory fails, while its path
// still names the link.
TEST_F(EpcAgent, AgentDirectoryIsNeverReachedThroughALink) {
  std::filesystem::create_directories(home_.file("elsewhere/EPC"));
  std::filesystem::create_directory_symlink(home_.file("elsewhere"), home_.file(".quenzor"));
  EXPECT_FALSE(openEpcAgentDirectory(true).valid());
  EXPECT_EQ(epcAgentDirectory(), home_.path() + "/.quenzor/EPC");
}

}  // namespace
