/*
 * Tests how the EPC policy is read from the appliance's answer headers and fetched with
 * getEpcProfiles. parsePolicy is checked directly on header text. EpcPolicyDownload queues replies
 * on the test appliance and then inspects the globals gEpcAllowProfiles, gEpcDenyProfiles,
 * gEpcRecurringMode, gEpcRecurringPeriod and gEpcLogDetail after a fetch. A successful fetch
 * replaces the whole stored policy, so anything the answer leaves out goes back to null or 0.
 */
#include "core/epc/epc_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/epc/epc_fixture.h"

namespace {

using cvtest::Exchange;
using epctest::EpcTest;

// The rules the cases pin down are these. Only the first occurrence of a header counts. A number
// is read the way atoi reads it, from at most four characters, so 12345 becomes 1234 and "7min"
// becomes 7. A value with no line end is ignored, an empty list value counts as absent, and
// escapes are kept as sent.
TEST(EpcPolicy, HeadersOfTheAnswer) {
  struct Case {
    const char* name;
    std::string headers;
    const char* allow;  // null: none
    const char* deny;
    int mode, period, logDetail, showCustom;
  };
  const Case kCases[] = {
      {"all of them",
       "X-ZN-sslvpnnac-allow: {A:[x]}\r\nX-ZN-sslvpnnac-deny: {D:[y]}\r\nX-ZN-recurring-mode: 1\r\n"
       "X-ZN-recurring-period: 15\r\nX-ZN-log-detail-message: 0\r\nX-ZN-show-custom-message: 1\r\n",
       "{A:[x]}", "{D:[y]}", 1, 15, 0, 1},
      {"a number from its first four characters", "X-ZN-recurring-period: 12345\r\n", nullptr, nullptr, 0, 1234, 0, 0},
      {"numbers the way atoi reads them", "X-ZN-recurring-period: 7min\r\nX-ZN-log-detail-message: x\r\n", nullptr,
       nullptr, 0, 7, 0, 0},
      {"only the first occurrence counts",
       "X-ZN-sslvpnnac-allow: {A:[1]}\r\nX-ZN-sslvpnnac-allow: {B:[2]}\r\nX-ZN-recurring-mode: 0\r\n"
       "X-ZN-recurring-mode: 1\r\n",
       "{A:[1]}", nullptr, 0, 0, 0, 0},
      {"an empty value leaves the list out", "X-ZN-sslvpnnac-allow: \r\nX-ZN-sslvpnnac-deny: {D:[y]}\r\n", nullptr,
       "{D:[y]}", 0, 0, 0, 0},
      {"a value without a line end", "X-ZN-sslvpnnac-deny: {D:[y]}", nullptr, nullptr, 0, 0, 0, 0},
      {"escapes stay as sent", "X-ZN-sslvpnnac-allow: {A\\:b:[Literal,FILE,c\\;d]}\r\n", "{A\\:b:[Literal,FILE,c\\;d]}",
       nullptr, 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case's headers follow a status line, as they would in a real answer.
    const epc::Policy p = epc::parsePolicy("HTTP/1.0 200 OK\r\n" + c.headers);
    EXPECT_EQ(p.allow.value_or("<null>"), c.allow ? c.allow : "<null>");
    EXPECT_EQ(p.deny.value_or("<null>"), c.deny ? c.deny : "<null>");
    EXPECT_EQ(p.recurringMode, c.mode);
    EXPECT_EQ(p.recurringPeriod, c.period);
    EXPECT_EQ(p.logDetail, c.logDetail);
    EXPECT_EQ(p.showCustomMsg, c.showCustom);
  }
}

class EpcPolicyDownload : public EpcTest {
 protected:
  // The default timeout is 5. The failure test passes 1 to let a delayed answer miss it.
  int fetch(int timeout = 5) { return getEpcProfiles(ctx_.get(), host().c_str(), token_, timeout); }
};

// The old policy had mode 1 and period 9. After a fetch whose answer only sets deny and log
// detail, allow is null and mode and period are 0, so old values are replaced rather than kept.
TEST_F(EpcPolicyDownload, RequestsThePolicyWithTheSessionCookieAndReplacesTheOldOne) {
  epc::storePolicy({.allow = "{Old:[x]}", .deny = "{Old:[y]}", .recurringMode = 1, .recurringPeriod = 9});
  appliance_.add(Exchange::reply(200, "OK", {"X-ZN-sslvpnnac-deny: {D:[Literal,PROCESS,p]}", "X-ZN-log-detail-message: 1"}));
  EXPECT_EQ(fetch(), 0);
  const cvtest::RecordedRequest r = appliance_.request(0);
  EXPECT_EQ(epctest::requestLine(r), "GET /cgi-bin/sslvpnclient?getepcprofiles=true HTTP/1.0");
  EXPECT_NE(r.head.find("swap=dG9rZW4xMjM="), std::string::npos) << r.head;
  EXPECT_EQ(gEpcAllowProfiles, nullptr);
  ASSERT_NE(gEpcDenyProfiles, nullptr);
  EXPECT_STREQ(gEpcDenyProfiles, "{D:[Literal,PROCESS,p]}");
  EXPECT_EQ(gEpcRecurringMode, 0);
  EXPECT_EQ(gEpcRecurringPeriod, 0);
  EXPECT_EQ(gEpcLogDetail, 1);
}

// An answer of zero bytes returns 1 and logs the failure. A connection closed with no answer and
// an answer that arrives too late both return 0 and store nothing.
TEST_F(EpcPolicyDownload, Failures) {
  startLog();
  // An answer without a single byte.
  appliance_.add(Exchange::raw(""));
  EXPECT_EQ(fetch(), 1);
  EXPECT_NE(logText().find("EPC: failed to retrieve epc profile"), std::string::npos);

  // No answer at all: nothing to judge locally, which is no failure of the download.
  Exchange cut;
  cut.end = Exchange::End::TcpClose;
  appliance_.add(std::move(cut));
  EXPECT_EQ(fetch(), 0);
  // With a timeout of 1 the delayed allow list never arrives, so gEpcAllowProfiles stays null.
  appliance_.add(Exchange::tooLate(Exchange::reply(200, "OK", {"X-ZN-sslvpnnac-allow: {A:[x]}"})));
  testing::internal::CaptureStdout();
  EXPECT_EQ(fetch(1), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gEpcAllowProfiles, nullptr);
}

// This appliance presents a self-signed certificate. The fetch returns 1 and stores none of its
// answer.
TEST_F(EpcPolicyDownload, CertificateNotAcceptedIsAFailure) {
  cvtest::TestAppliance impostor(cvtest::CertKind::SelfSigned);
  impostor.add(Exchange::reply(200, "OK", {"X-ZN-sslvpnnac-allow: {A:[x]}"}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(getEpcProfiles(ctx_.get(), impostor.destination().c_str(), token_, 5), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gEpcAllowProfiles, nullptr);
}

}  // namespace
