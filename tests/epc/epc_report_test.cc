/*
 * Tests getEpcCheckResult, which sends the allow and deny lists to the appliance and returns its
 * verdict, and logEpcFailedDetail, which logs each failed condition. EpcReport queues replies on
 * the test appliance. Any message that comes with a verdict lands in gEpcLastMsg. EpcFailureReport
 * starts the log and reads back only its EPC warning lines.
 */
#include "core/epc/epc_report.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/epc/epc_fixture.h"

namespace {

using cvtest::Exchange;
using epctest::EpcTest;

class EpcReport : public EpcTest {
 protected:
  int report(const char* allow, const char* deny, int timeout = 5) {
    return getEpcCheckResult(ctx_.get(), host().c_str(), token_, allow, deny, timeout);
  }
};

// The verdict comes from the X-ZN-epcret header. An unknown word gives UNKNOWN. A missing header,
// or one with no line end, counts as a pass. The block and quarantine replies also carry the
// message that must land in gEpcLastMsg.
TEST_F(EpcReport, VerdictOfTheAppliance) {
  struct Case {
    const char* name;
    Exchange answer;
    int want;
    const char* message;
  };
  const Case kCases[] = {
      {"pass", cvtest::epcVerdictReply("pass"), EPC_VERDICT_PASS, ""},
      {"block", cvtest::epcVerdictReply("block", "Install an antivirus"), EPC_VERDICT_BLOCK, "Install an antivirus"},
      {"quarantine", cvtest::epcVerdictReply("quarantine", "Quarantined: see the help desk"), EPC_VERDICT_QUARANTINE,
       "Quarantined: see the help desk"},
      {"unknown word", cvtest::epcVerdictReply("passed"), EPC_VERDICT_UNKNOWN, ""},
      {"no verdict", Exchange::reply(200, "OK"), EPC_VERDICT_PASS, ""},
      {"verdict without line end", Exchange::raw("HTTP/1.0 200 OK\r\nX-ZN-epcret: block"), EPC_VERDICT_PASS, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared before each case so that a case without a message does not see the previous one.
    gEpcLastMsg[0] = '\0';
    appliance_.add(c.answer);
    EXPECT_EQ(report("{A:[]}", "{D:[]}"), c.want);
    EXPECT_STREQ(gEpcLastMsg, c.message);
  }
}

// With an allow list, checkfailed and logoutneeded are true. With a null allow list both are false
// and epcallow is empty. Both lists are percent-encoded, including a space as %20, and deny comes
// before allow. The first head is compared whole, including the cookie line.
TEST_F(EpcReport, RequestCarriesTheListsAndTheCookie) {
  appliance_.add(cvtest::epcVerdictReply("block"));
  EXPECT_EQ(report("{A:[Literal,FILE,a b;]}", "{D:[]}"), EPC_VERDICT_BLOCK);
  appliance_.add(cvtest::epcVerdictReply("pass"));
  EXPECT_EQ(report(nullptr, "{D:[]}"), EPC_VERDICT_PASS);
  EXPECT_EQ(appliance_.request(0).head,
            "GET /cgi-bin/epcs?checkfailed=true&logoutneeded=true&epcdeny=%7BD%3A%5B%5D%7D&"
            "epcallow=%7BA%3A%5BLiteral%2CFILE%2Ca%20b%3B%5D%7D HTTP/1.0\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
            "User-Agent: Quenzor Corvantis for Linux 10.0.807\r\nHost: " +
                host() + "\r\n" + epctest::kCookieLine + "\r\n");
  EXPECT_EQ(epctest::requestLine(appliance_.request(1)),
            "GET /cgi-bin/epcs?checkfailed=false&logoutneeded=false&epcdeny=%7BD%3A%5B%5D%7D&epcallow= HTTP/1.0");
}

// Unlike the policy fetch, the outcomes here differ by failure. Silence past the timeout gives
// PASS. A connection closed without a byte gives BLOCK. A self-signed certificate also gives
// BLOCK.
TEST_F(EpcReport, CommunicationFailures) {
  testing::internal::CaptureStdout();
  // Silent beyond the time-out: the appliance has nothing against the host.
  appliance_.add(Exchange::tooLate(cvtest::epcVerdictReply("block")));
  EXPECT_EQ(report("{A:[]}", nullptr, 1), EPC_VERDICT_PASS);
  // Closed without a byte: a block.
  appliance_.add(Exchange::raw(""));
  EXPECT_EQ(report("{A:[]}", nullptr), EPC_VERDICT_BLOCK);
  testing::internal::GetCapturedStdout();

  cvtest::TestAppliance impostor(cvtest::CertKind::SelfSigned);
  impostor.add(cvtest::epcVerdictReply("pass"));
  EXPECT_EQ(getEpcCheckResult(ctx_.get(), impostor.destination().c_str(), token_, nullptr,
                              nullptr, 5),
            EPC_VERDICT_BLOCK);
}

class EpcFailureReport : public EpcTest {
 protected:
  void SetUp() override {
    EpcTest::SetUp();
    startLog();
  }
  // The report's lines in the log, without their prefixes.
  std::string reported() const {
    std::string out;
    for (const std::string& line : epctest::fileLines(home_.file(".corvantis.log")))
      if (line.find("[epc     warn") != std::string::npos) out += line.substr(line.find("] ") + 2) + "\n";
    return out;
  }
};

// With detail on, every condition is checked across all groups of both lists: groups are split at
// '|' and conditions at ';'. The unknown keyword produces no line. The escaped ';' inside the file
// path stays part of the name and is decoded when printed.
TEST_F(EpcFailureReport, OneLinePerFailedCondition) {
  gEpcLogDetail = 1;
  logEpcFailedDetail("{Office:[Literal,OPSWATAV,1,Norton;Literal,UNKNOWN,x;]|Lab:[Literal,FILE,/etc/lab\\;x]}",
                     "{Bad:[Literal,PROCESS,miner;]}", CVLOG_INFO);
  EXPECT_EQ(reported(),
            "EPC: -Antivirus required: {Norton}\n"
            "EPC: -File not found: {/etc/lab;x}\n"
            "EPC: -Application not allowed: {miner}\n");
}

// With gEpcLogDetail at 0, each failed condition is logged in its simple sentence.
TEST_F(EpcFailureReport, SimpleFormWhenTheApplianceAsksForIt) {
  gEpcLogDetail = 0;
  logEpcFailedDetail("{Office:[Literal,OPSWATAS,1,Spybot;]}", "{Bad:[Literal,USERDOMAIN,EVIL;]}", CVLOG_INFO);
  EXPECT_EQ(reported(), "EPC: -Antispyware required.\nEPC: -System cannot join specified domain.\n");
}

// When gEpcLastMsg is set, that one message is printed to stdout and logged instead of the
// per-condition lines, so no warning lines appear.
TEST_F(EpcFailureReport, TheAppliancesMessageReplacesTheDetails) {
  snprintf(gEpcLastMsg, sizeof gEpcLastMsg, "%s", "Your antivirus is out of date");
  testing::internal::CaptureStdout();
  logEpcFailedDetail("{Office:[Literal,OPSWATAV,1,Norton;]}", nullptr, CVLOG_INFO);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "EPC: Your antivirus is out of date\n");
  EXPECT_EQ(reported(), "");
  EXPECT_NE(logText().find("EPC: Your antivirus is out of date"), std::string::npos);
}

}  // namespace
