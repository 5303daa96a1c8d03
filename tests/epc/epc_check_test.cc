/*
 * Tests EpcCheck, the whole endpoint-control exchange with a test appliance over TLS: the version
 * query, an optional agent package download, the policy fetch, judging the lists, the report and
 * the appliance's verdict. They also cover the recurring timer and the recurring check run in a
 * child process. Each test queues scripted replies on the appliance in the order the requests
 * come, then checks the exit code, the captured stdout and the recorded request lines.
 */
#include "core/epc/epc_check.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/client/disconnect.h"
#include "core/client/pppd_child.h"
#include "core/client/settings.h"
#include "core/client/signals.h"
#include "tests/client/child_helpers.h"
#include "tests/epc/epc_fixture.h"
#include "tests/support/test_archives.h"

namespace {

using cvtest::Exchange;
using epctest::EpcTest;

// The request lines the check is expected to send, byte for byte, for the version query and the
// policy fetch.
constexpr const char* kVersionLine = "GET /cgi-bin/sslvpnclient?epcversionquery=cvx HTTP/1.0";
constexpr const char* kPolicyLine = "GET /cgi-bin/sslvpnclient?getepcprofiles=true HTTP/1.0";
// An allow list with one profile, Office, that needs one antivirus condition.
constexpr const char* kAllow = "{Office:[Literal,OPSWATAV,1,Demo AV]}";

class EpcCheckTest : public EpcTest {
 protected:
  // Runs the whole check against the fixture's appliance and keeps whatever it printed in out_.
  int check() {
    testing::internal::CaptureStdout();
    const int result = EpcCheck(ctx_.get(), host().c_str(), token_, 5);
    out_ = testing::internal::GetCapturedStdout();
    return result;
  }
  // The requests after the version query, by their kind.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const std::string& line : requestLines()) {
      // A line of no known kind is kept as it is, so a failed comparison shows the real request.
      if (line == kVersionLine)
        out.push_back("version");
      else if (line == kPolicyLine)
        out.push_back("policy");
      else if (line.starts_with("GET /cgi-bin/epcs?"))
        out.push_back("report");
      else if (line.starts_with("GET /OPSWAT-") || line.starts_with("GET /Epc_Linux"))
        out.push_back("package");
      else
        out.push_back(line);
    }
    return out;
  }
  // Returns the first report request, so in a test with several checks it is the first check's
  // report; if none was sent, the result is empty.
  std::string reportLine() const {
    for (const std::string& line : requestLines())
      if (line.starts_with("GET /cgi-bin/epcs?")) return line;
    return {};
  }
  std::string out_;
};

// The cases show that versions are compared part by part as numbers: 4.3.9 is older than 4.3.10,
// and 4.3 is older than 4.3.1. New agent support is on whenever a library is served or already
// installed.
TEST_F(EpcCheckTest, AgentInstallFollowsTheVersions) {
  struct Case {
    const char* name;
    const char* served;
    bool servedLibrary;
    const char* installedLibrary;  // null: none
    const char* installedProgram;
    bool wantInstall;
    int wantNewAgentSupport;
  };
  const Case kCases[] = {
      {"library missing", "4.3.10", true, nullptr, nullptr, true, 1},
      {"library older", "4.3.10", true, "4.3.9", nullptr, true, 1},
      {"library newer", "4.3", true, "4.3.1", nullptr, false, 1},
      {"library the same", "4.3.10", true, "4.3.10", nullptr, false, 1},
      {"program older", "2.0.1", false, nullptr, "2.0", true, 0},
      {"program the same", "2.0", false, nullptr, "2.0", false, 0},
      // An older appliance with a library agent on the host: the library judges everything.
      {"program served, library installed", "2.0", false, "4.3.10", nullptr, false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no agent directory, a reset EPC state and an appliance of its own, so
    // nothing carries over from the case before.
    std::filesystem::remove_all(home_.path() + "/.quenzor");
    epctest::resetEpcState();
    cvtest::TestAppliance appliance;
    if (c.installedLibrary) cvtest::installAgentLibrary(agentDir(), c.installedLibrary, "holds OPSWATAV\n");
    if (c.installedProgram) cvtest::installAgentProgram(agentDir(), c.installedProgram, "holds OPSWATAV\n");
    appliance.add(cvtest::epcVersionReply(c.served, c.servedLibrary));
    // The package reply is queued between the version and policy replies, because the install
    // comes before the policy fetch.
    if (c.wantInstall)
      appliance.add(Exchange::reply(200, "OK", {},
                                    c.servedLibrary ? cvtest::agentLibraryPackage(c.served, "holds OPSWATAV\n")
                                                    : cvtest::agentProgramPackage(c.served, "holds OPSWATAV\n")));
    appliance.add(cvtest::epcPolicyReply({.allow = kAllow}));
    appliance.add(cvtest::epcVerdictReply("pass"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(EpcCheck(ctx_.get(), appliance.destination().c_str(), token_, 5), EPC_CHECK_PASS);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Installing EPC Agent...") != std::string::npos, c.wantInstall) << out;
    EXPECT_NE(out.find("Started EPC checking...\n"), std::string::npos) << out;
    EXPECT_EQ(gEPCNewAgentSupport, c.wantNewAgentSupport);
    // The requests go version, package (when installing), policy, then report, so the report is at
    // index 3 with an install and at index 2 without.
    ASSERT_TRUE(appliance.waitForRequests(c.wantInstall ? 4 : 3));
    const std::string report = epctest::requestLine(appliance.request(c.wantInstall ? 3 : 2));
    // The installed agent holds OPSWATAV, so the report says nothing failed.
    EXPECT_TRUE(report.starts_with("GET /cgi-bin/epcs?checkfailed=false&")) << report;
    // The antivirus condition went to the agent the appliance's answer chose.
    const auto calls = agentCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::string(c.wantNewAgentSupport ? "lib" : "prog") + " uid=0 Literal,OPSWATAV,1,Demo AV");
    EXPECT_EQ(gEpcAllowProfiles, nullptr) << "the lists are released at the end of the check";
  }
}

// An appliance that does not serve endpoint control lets the check pass, and a connection cut
// during the version query passes as well; neither goes past the version query.
TEST_F(EpcCheckTest, ApplianceWithoutEndpointControlPasses) {
  appliance_.add(cvtest::epcNotServedReply());
  EXPECT_EQ(check(), EPC_CHECK_PASS);
  Exchange cut;
  cut.end = Exchange::End::TcpClose;
  appliance_.add(std::move(cut));
  EXPECT_EQ(check(), EPC_CHECK_PASS) << "a failed version query passes too";
  EXPECT_EQ(kinds(), (std::vector<std::string>{"version", "version"}));
}

// A 404 for the package ends the check with INSTALL_FAILED, and the queued policy is never asked
// for.
TEST_F(EpcCheckTest, FailedInstallEndsTheCheck) {
  appliance_.add(cvtest::epcVersionReply("4.3.10", true));
  appliance_.add(Exchange::reply(404, "Not Found", {}, "<html>gone</html>"));
  appliance_.add(cvtest::epcPolicyReply({.allow = kAllow}));
  EXPECT_EQ(check(), EPC_CHECK_INSTALL_FAILED);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"version", "package"}));
}

// An empty reply to the policy fetch lets the check pass without a report.
TEST_F(EpcCheckTest, PolicyThatCannotBeFetchedPasses) {
  cvtest::installAgentLibrary(agentDir(), "4.3.10", "");
  appliance_.add(cvtest::epcVersionReply("4.3.10", true));
  appliance_.add(Exchange::raw(""));
  EXPECT_EQ(check(), EPC_CHECK_PASS);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"version", "policy"}));
}

// Verdicts map as follows: pass and any unknown word give PASS, quarantine gives QUARANTINE, and
// only block prints the failure message.
TEST_F(EpcCheckTest, VerdictsAndWhatTheUserSees) {
  struct Case {
    const char* verdict;
    int want;
    const char* printed;  // null: nothing about the verdict
  };
  const Case kCases[] = {
      {"pass", EPC_CHECK_PASS, nullptr},
      {"block", EPC_CHECK_BLOCKED, "EPC: End Point Security check failed, see log for more detail\n"},
      {"quarantine", EPC_CHECK_QUARANTINE, nullptr},
      {"whatever", EPC_CHECK_PASS, nullptr},
  };
  // The library holds only FILE conditions, so sshd fails the allow list and /x matches the deny
  // list.
  cvtest::installAgentLibrary(agentDir(), "4.3.10", "holds FILE\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.verdict);
    appliance_.add(cvtest::epcVersionReply("4.3.10", true));
    appliance_.add(cvtest::epcPolicyReply({.allow = "{Office:[Literal,PROCESS,sshd;Literal,FILE,/f]}",
                                           .deny = "{Bad:[Literal,FILE,/x]}"}));
    appliance_.add(cvtest::epcVerdictReply(c.verdict));
    EXPECT_EQ(check(), c.want);
    EXPECT_EQ(out_.find("End Point Security check failed") != std::string::npos, c.printed != nullptr) << out_;
  }
  // What the appliance was told: the process that is missing and the file that must not be there.
  EXPECT_EQ(reportLine(),
            "GET /cgi-bin/epcs?checkfailed=true&logoutneeded=true&epcdeny=%7BBad%3A%5BLiteral%2CFILE%2C%2Fx%3B%5D%7D&"
            "epcallow=%7BOffice%3A%5BLiteral%2CPROCESS%2Csshd%3B%5D%7D HTTP/1.0");
}

// Exit 9 makes the condition impossible to judge: the check returns NOT_EVALUABLE and sends no
// report.
TEST_F(EpcCheckTest, ConditionThatCannotBeJudgedFailsWithoutReport) {
  startLog();
  cvtest::installAgentProgram(agentDir(), "2.0", "exit 9 OPSWATAV\n");
  appliance_.add(cvtest::epcVersionReply("2.0", false));
  appliance_.add(cvtest::epcPolicyReply({.allow = kAllow}));
  EXPECT_EQ(check(), EPC_CHECK_NOT_EVALUABLE);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"version", "policy"}));
  EXPECT_NE(logText().find("Encounter error durring check allow profiles"), std::string::npos);
}

// The quarantine page address is printed only when the policy's showCustomMessage is 1.
TEST_F(EpcCheckTest, QuarantinePageAsPlainRootIsOnlyShownAsAnAddress) {
  cvtest::installAgentLibrary(agentDir(), "4.3.10", "");
  for (int show : {0, 1}) {
    SCOPED_TRACE(show);
    appliance_.add(cvtest::epcVersionReply("4.3.10", true));
    appliance_.add(cvtest::epcPolicyReply({.allow = kAllow, .showCustomMessage = show}));
    appliance_.add(cvtest::epcVerdictReply("block"));
    EXPECT_EQ(check(), EPC_CHECK_BLOCKED);
    const std::string address = "https://" + host() + "/cgi-bin/epcquarantine?action=show";
    EXPECT_EQ(out_.find(address) != std::string::npos, show == 1) << out_;
  }
}

// The timer is armed only when mode is 1 and the period is positive; the period is counted in
// minutes, so 5 arms a 300 second interval, and the first expiry may already be up to 2 seconds
// lower when it is read.
TEST(EpcRecurringTimer, ArmedOnlyWhenTheApplianceAsks) {
  struct Case {
    int mode;
    int period;
    long wantSeconds;
  };
  const Case kCases[] = {{1, 5, 300}, {0, 5, 0}, {1, 0, 0}, {1, -3, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.period));
    itimerval off{};
    // The timer is disarmed before and after each case, so no SIGALRM reaches a later case or
    // test.
    setitimer(ITIMER_REAL, &off, nullptr);
    epc::storePolicy({.recurringMode = c.mode, .recurringPeriod = c.period});
    armEpcRecurringTimer();
    itimerval now{};
    ASSERT_EQ(getitimer(ITIMER_REAL, &now), 0);
    EXPECT_EQ(now.it_interval.tv_sec, c.wantSeconds);
    EXPECT_LE(now.it_value.tv_sec, c.wantSeconds);
    EXPECT_GE(now.it_value.tv_sec, c.wantSeconds > 0 ? c.wantSeconds - 2 : 0);
    setitimer(ITIMER_REAL, &off, nullptr);
  }
  epc::storePolicy({});
}

// The recurring check runs in a child of the relay loop's process; a failed one ends the link
// through pppd and stops reconnecting, a passed one changes nothing.
TEST_F(EpcCheckTest, RecurringCheckInItsChild) {
  cvtest::installAgentLibrary(agentDir(), "4.3.10", "");
  // The recurring check asks the server named in the settings, which here is the test appliance.
  initGlobalSettings();
  snprintf(gSettings.serverAddress, sizeof gSettings.serverAddress, "%s", host().c_str());
  gEPCNewAgentSupport = 1;
  for (const char* verdict : {"pass", "block"}) {
    SCOPED_TRACE(verdict);
    const bool fails = std::string(verdict) == "block";
    // No version reply is queued: a recurring check starts with the policy fetch.
    appliance_.add(cvtest::epcPolicyReply({.allow = kAllow}));
    appliance_.add(cvtest::epcVerdictReply(verdict));
    gShouldDisconnect.store(false);
    gEpcExitStatus.store(0);
    // handleSigchld reaps whatever has ended, pppd included: a stand-in that only holds the SIGTERM
    // stays for the test to look at.
    const pid_t pppd = childHoldingSignal(SIGTERM);
    g_pppd_pid.store(pppd);
    // pppd is known both through g_pppd_pid and through the pid file.
    std::ofstream(kPppdPidFile) << pppd << "\n";

    // The flag is set as the SIGALRM handler would set it, so handleSigalrm starts a check child
    // and records its pid in gEpcCheckPid.
    gGotSigalrm.store(true);
    testing::internal::CaptureStdout();
    handleSigalrm(token_);
    const pid_t child = gEpcCheckPid.load();
    ASSERT_GT(child, 0);
    siginfo_t info{};
    // WNOWAIT waits for the child to end but leaves it unreaped, so that handleSigchld reaps it
    // and reads its exit status.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    handleSigchld();
    testing::internal::GetCapturedStdout();

    // The child's exit status carries EpcCheck's result back to the parent.
    EXPECT_EQ(gEpcExitStatus.load(), fails ? EPC_CHECK_BLOCKED : EPC_CHECK_PASS);
    EXPECT_EQ(gShouldDisconnect.load(), fails);
    // A failed check sends SIGTERM to pppd and sets gShouldDisconnect; a passed one does neither.
    EXPECT_EQ(signalPending(pppd, SIGTERM), fails) << "only a failed check ends pppd";
    kill(pppd, SIGKILL);
    waitpid(pppd, nullptr, 0);
  }
  // Each recurring check fetched the policy anew and reported on it.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"policy", "report", "policy", "report"}));
  // The library holds nothing, so even the check the appliance passed reported its list as failed.
  EXPECT_TRUE(reportLine().starts_with("GET /cgi-bin/epcs?checkfailed=true&")) << reportLine();
  g_pppd_pid.store(-1);
}

}  // namespace
