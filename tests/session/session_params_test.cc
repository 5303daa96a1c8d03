/*
 * Tests how applySessionParams turns an appliance answer into gSettings, the route tables and a
 * return code, and how get_sslvpn_params fetches that answer over TLS from the test appliance. The
 * parser writes into shared globals, so the table test calls resetAll before each case, runs the
 * case's setup hook, then checks the return code, the error buffer and the globals. The fixture
 * tests check the exact request the appliance receives and the hand-off file at kCvSettingsPath.
 * They also check that refusals and a no-route answer leave no hand-off file, and that failures
 * clear earlier routes.
 */
#include "core/session/session_params.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/netconf/handoff_file.h"
#include "core/netconf/routes.h"
#include "core/profiles/password_protection.h"
#include "core/session/tls_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"

namespace {

// Builds a minimal HTTP/1.0 200 reply. Extra headers go before the blank line, and a SessionId
// line opens the body because settings are read only after it. For example, answer("dns1 = x\n")
// ends "text/plain\r\n\r\nSessionId = 0123456789\ndns1 = x\n".
std::string answer(std::string_view lines, std::string_view headers = "") {
  std::string text = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n";
  text.append(headers).append("\r\nSessionId = 0123456789\n").append(lines);
  return text;
}

// repeatLines("dnsSuffixes", 2) gives "dnsSuffixes = s0.example\ndnsSuffixes = s1.example\n", so
// each value differs and the kept ones can be told apart.
std::string repeatLines(std::string_view key, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(key) + " = s" + std::to_string(i) + ".example\n";
  return out;
}

// Clears settings, client capabilities and the last session's parameters so that no case sees
// another's results. Setup hooks run after this, so their changes survive into the parse.
void resetAll() {
  initGlobalSettings();
  initClientCapabilities();
  resetSessionParams();
}

// want is the expected return code, and noRoutes is passed straight to applySessionParams. setup
// runs after the reset and before the parse; check runs after it. Both hooks default to doing
// nothing.
struct Case {
  const char* name;
  std::string text;
  int want;
  std::function<void()> check = [] {};
  int noRoutes = 0;
  std::function<void()> setup = [] {};
};

TEST(SessionParams, AnswerTable) {
  const Case cases[] = {
      {"no route, no tunnel-all", answer("dns1 = 10.0.0.53\n"), SESSION_PARAMS_NO_ROUTES,
       [] { EXPECT_STREQ(gSettings.dns1, "10.0.0.53"); }},
      {"no-routes ignores Route lines", answer("Route = 10.0.0.0/255.0.0.0\nTunnelAllMode = 1\n"), SESSION_PARAMS_OK,
       [] {
         // With noRoutes set, Route and TunnelAllMode lines are skipped, yet the answer still
         // counts as OK rather than NO_ROUTES.
         EXPECT_EQ(gRouteCount, 0);
         EXPECT_EQ(gSettings.tunnelAllMode, 0);
       },
       1},
      {"tunnel-all alone", answer("TunnelAllMode = 1\n"), SESSION_PARAMS_OK,
       [] { EXPECT_EQ(gSettings.tunnelAllMode, 1); }},
      {"tunnel-all 0 is no route", answer("TunnelAllMode = 0\n"), SESSION_PARAMS_NO_ROUTES},
      {"routes in order", answer("Route = 10.0.0.0/255.0.0.0\nIpv6Route = fd00::/8\nRoute = 172.16.0.0/255.240.0.0\n"),
       SESSION_PARAMS_OK,
       [] {
         ASSERT_EQ(gRouteCount, 2);
         EXPECT_STREQ(gRoute[1].destination, "172.16.0.0");
         EXPECT_STREQ(gRoute[1].netmask, "255.240.0.0");
         ASSERT_EQ(gRoute6Count, 1);
         EXPECT_STREQ(gRoute6[0], "fd00::/8");
       }},
      {"no white space before '=' skips the line", answer("Route=10.0.0.0/255.0.0.0\nRoute= 10.1.0.0/255.255.0.0\n"),
       SESSION_PARAMS_NO_ROUTES, [] { EXPECT_EQ(gRouteCount, 0); }},
      {"no white space after '=' is read", answer("Route =10.0.0.0/255.0.0.0\n"), SESSION_PARAMS_OK,
       [] { EXPECT_EQ(gRouteCount, 1); }},
      {"lines before SessionId are not settings",
       "HTTP/1.0 200 OK\r\n\r\nRoute = 10.0.0.0/255.0.0.0\nSessionId = 1\nTunnelAllMode = 1\n", SESSION_PARAMS_OK,
       [] { EXPECT_EQ(gRouteCount, 0); }},
      {"the rest of the SessionId line is not a setting", "HTTP/1.0 200 OK\r\n\r\nSessionId Route = 10.0.0.0/255.0.0.0\n",
       SESSION_PARAMS_NO_ROUTES},
      {"an invalid route still counts as found", answer("Route = 10.0.0/255.0.0.0\n"), SESSION_PARAMS_OK,
       [] { EXPECT_EQ(gRouteCount, 0); }},
      {"33 suffixes keep 32", answer("TunnelAllMode = 1\n" + repeatLines("dnsSuffixes", 33)), SESSION_PARAMS_OK,
       [] {
         // Of 33 lines (s0 to s32), the first 32 are kept, so index 31 holds s31 and s32 is
         // dropped.
         EXPECT_EQ(gSettings.dnsSuffixCount, 32);
         EXPECT_STREQ(gSettings.dnsSuffixes[31], "s31.example");
       }},
      {"dnsSuffixes wins over dnsSuffix", answer("TunnelAllMode = 1\ndnsSuffix = a.example\ndnsSuffixes = b.example\n"),
       SESSION_PARAMS_OK,
       [] {
         // The dnsSuffix value given earlier does not survive once dnsSuffixes appears, leaving
         // one entry.
         EXPECT_EQ(gSettings.dnsSuffixCount, 1);
         EXPECT_STREQ(gSettings.dnsSuffixes[0], "b.example");
       }},
      {"dnsSuffix alone", answer("TunnelAllMode = 1\ndnsSuffix = a.example\n"), SESSION_PARAMS_OK,
       [] {
         EXPECT_EQ(gSettings.dnsSuffixCount, 1);
         EXPECT_STREQ(gSettings.dnsSuffixes[0], "a.example");
       }},
      {"dnsSuffix is not stored when there are no routes", answer("dnsSuffix = a.example\n"),
       SESSION_PARAMS_NO_ROUTES, [] { EXPECT_EQ(gSettings.dnsSuffixCount, 0); }},
      {"dns1 0.0.0.0 leaves the reset value", answer("TunnelAllMode = 1\ndns1 = 0.0.0.0\ndns2 = 10.0.0.2\n"),
       SESSION_PARAMS_OK,
       [] {
         EXPECT_STREQ(gSettings.dns1, "");
         EXPECT_STREQ(gSettings.dns2, "10.0.0.2");
       }},
      {"a carriage return stays in the value", answer("TunnelAllMode = 1\r\ndns1 = 10.0.0.1\r\n"), SESSION_PARAMS_OK,
       [] { EXPECT_STREQ(gSettings.dns1, "10.0.0.1\r"); }},
      {"keys are case-sensitive", answer("tunnelallmode = 1\nROUTE = 10.0.0.0/255.0.0.0\n"), SESSION_PARAMS_NO_ROUTES},
      {"values are cut to their fields",
       answer("TunnelAllMode = 1\nGlobalIPv6Addr = " + std::string(60, 'a') + "\nscriptPath = " + std::string(200, 'p') +
              "\n"),
       SESSION_PARAMS_OK,
       [] {
         // Overlong values are cut to leave room for the terminator: 60 characters become 39 for
         // the IPv6 address, and 200 become 127 for the script path.
         EXPECT_EQ(strlen(gSettings.clientIpv6Addr), 39u);
         EXPECT_EQ(strlen(gSettings.scripts[0].scriptPath), 127u);
       }},
      {"policies and PPP settings",
       answer("TunnelAllMode = 1\nUninstallAfterExit = 1\nExitAfterDisconnect = 2\nNoProfileCreate = 0\n"
              "AllowSavePassword = x\nAllowSaveUser = 1\npppFrameEncoded = 0\nipv6Support = yes please\n"
              "PppPref = sync\n"),
       SESSION_PARAMS_OK,
       [] {
         EXPECT_EQ(gSettings.uninstallAfterExit, 1);
         // Flags are normalised: ExitAfterDisconnect = 2 reads as 1, and AllowSavePassword = x
         // reads as 0. PppPref = sync gives pppMode 1 because sync is supported after the reset.
         EXPECT_EQ(gSettings.exitAfterDisconnect, 1);
         EXPECT_EQ(gSettings.noProfileCreate, 0);
         EXPECT_EQ(gSettings.allowSavePassword, 0);
         EXPECT_EQ(gSettings.allowSaveUser, 1);
         EXPECT_EQ(gSettings.pppFrameEncoded, 0);
         EXPECT_EQ(gSettings.ipv6Support, 1);
         EXPECT_EQ(gSettings.pppMode, 1);
       }},
      {"ipv6Support other value keeps it", answer("TunnelAllMode = 1\nipv6Support = maybe\n"), SESSION_PARAMS_OK,
       [] { EXPECT_EQ(gSettings.ipv6Support, 1); }, 0, [] { gSettings.ipv6Support = 1; }},
      {"PppPref that cannot be met keeps the mode", answer("TunnelAllMode = 1\nPppPref = sync\n"), SESSION_PARAMS_OK,
       [] { EXPECT_EQ(gSettings.pppMode, 0); }, 0, [] { gClientCapabilities.syncSupported = 0; }},
      {"PppReq async", answer("TunnelAllMode = 1\nPppReq = async\n"), SESSION_PARAMS_OK,
       [] { EXPECT_EQ(gSettings.pppMode, 2); }},
      {"PppReq of another value does nothing", answer("TunnelAllMode = 1\nPppReq = hdlc\n"), SESSION_PARAMS_OK,
       [] { EXPECT_EQ(gSettings.pppMode, 0); }},
      {"PppReq sync with sync disabled stops reading",
       answer("TunnelAllMode = 1\nPppReq = sync\ndns1 = 10.0.0.1\n"), SESSION_PARAMS_REFUSED,
       [] { EXPECT_STREQ(gSettings.dns1, ""); }, 0, [] { gClientCapabilities.syncSupported = 0; }},
      {"PppReq async with async disabled", answer("TunnelAllMode = 1\nPppReq = async\n"), SESSION_PARAMS_REFUSED,
       [] {}, 0, [] { gClientCapabilities.asyncSupported = 0; }},
      {"slots shared by scriptPath and remoteScripts",
       answer("TunnelAllMode = 1\nscriptArgs = early\nscriptPath = /opt/run.sh\nscriptArgs = -v\nscriptDir = /opt\n"
              "remoteScripts = a.sh|b.sh\nscriptArgs = late\n"),
       SESSION_PARAMS_OK,
       [] {
         // scriptPath and remoteScripts each claim the next shared slot index, and scriptArgs and
         // scriptDir attach to the current slot. So "-v" and "/opt" land in slot 0, "a.sh|b.sh"
         // takes slot 1, and "late" lands in scripts[1] beside it. The "early" value does not end
         // up in slot 0.
         EXPECT_STREQ(gSettings.scripts[0].scriptPath, "/opt/run.sh");
         EXPECT_STREQ(gSettings.scripts[0].scriptArgs, "-v");
         EXPECT_STREQ(gSettings.scripts[0].scriptDir, "/opt");
         EXPECT_STREQ(gSettings.remoteScripts[0].name, "");
         EXPECT_STREQ(gSettings.remoteScripts[1].name, "a.sh|b.sh");
         EXPECT_STREQ(gSettings.scripts[1].scriptPath, "");
         EXPECT_STREQ(gSettings.scripts[1].scriptArgs, "late");
       }},
      {"a fifth slot is ignored",
       answer("TunnelAllMode = 1\nscriptPath = p0\nremoteScripts = r1\nscriptPath = p2\nscriptPath = p3\n"
              "scriptArgs = a3\nscriptPath = p4\nscriptArgs = a4\nremoteScripts = r5\n"),
       SESSION_PARAMS_OK,
       [] {
         // Slots go p0=0, r1=1, p2=2 and p3=3. There are four slots, so p4, a4 and r5 find none
         // and are dropped, leaving slot 3's arguments as a3.
         EXPECT_STREQ(gSettings.scripts[0].scriptPath, "p0");
         EXPECT_STREQ(gSettings.remoteScripts[1].name, "r1");
         EXPECT_STREQ(gSettings.scripts[3].scriptPath, "p3");
         EXPECT_STREQ(gSettings.scripts[3].scriptArgs, "a3");
         for (const auto& r : gSettings.remoteScripts) EXPECT_STRNE(r.name, "r5");
       }},
      {"the previous session's scripts go", answer("TunnelAllMode = 1\n"), SESSION_PARAMS_OK,
       [] {
         EXPECT_STREQ(gSettings.scripts[2].scriptPath, "");
         EXPECT_STREQ(gSettings.remoteScripts[3].name, "");
       },
       0,
       [] {
         // Plants values from a pretend earlier session so the case shows they are cleared.
         strcpy(gSettings.scripts[2].scriptPath, "old");
         strcpy(gSettings.remoteScripts[3].name, "old.sh");
       }},
      {"no SessionId", "HTTP/1.0 200 OK\r\n\r\nRoute = 10.0.0.0/255.0.0.0\n", SESSION_PARAMS_FAILED},
      {"empty answer", "", SESSION_PARAMS_FAILED},
      {"X-ZN-error 0 is no refusal", answer("TunnelAllMode = 1\n", "X-ZN-error: 0\r\n"), SESSION_PARAMS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetAll();
    c.setup();
    // Starts as "untouched" so that every non-refused case proves the buffer is left alone.
    char errorText[256] = "untouched";
    EXPECT_EQ(applySessionParams(c.text.c_str(), c.noRoutes, errorText, sizeof errorText), c.want);
    if (c.want == SESSION_PARAMS_REFUSED)
      EXPECT_STREQ(errorText, kUnsupportedPppModeText);
    else
      EXPECT_STREQ(errorText, "untouched");
    c.check();
  }
}

// A nonzero X-ZN-error header refuses the answer, and X-ZN-message becomes the error text. A
// 16-byte buffer keeps 15 characters and the terminator.
TEST(SessionParams, ApplianceRefusalCarriesItsMessage) {
  resetAll();
  char errorText[16] = "x";
  std::string text = answer("TunnelAllMode = 1\n", "X-ZN-error: 1\r\nX-ZN-message: Your account is locked\r\n");
  EXPECT_EQ(applySessionParams(text.c_str(), 0, errorText, sizeof errorText), SESSION_PARAMS_REFUSED);
  EXPECT_STREQ(errorText, "Your account is");  // cut to the buffer
  EXPECT_EQ(gSettings.tunnelAllMode, 0);       // nothing of a refused answer is applied
  // A null buffer is allowed.
  EXPECT_EQ(applySessionParams(text.c_str(), 0, nullptr, 0), SESSION_PARAMS_REFUSED);
}

TEST(SessionParams, SuffixLimitIsLoggedForEachOneDropped) {
  TempDir home;
  // HOME points at a temporary directory so the log file is written there and can be read back.
  // CVLOGPRIORITY is removed so the environment cannot change what is logged.
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("CVLOGPRIORITY");
  cvlogInit();
  resetAll();
  std::string text = answer("TunnelAllMode = 1\n" + repeatLines("dnsSuffixes", 33));
  EXPECT_EQ(applySessionParams(text.c_str(), 0, nullptr, 0), SESSION_PARAMS_OK);
  // The log is closed before it is read.
  cvlogCleanup();
  std::string log = readFile(home.file(".corvantis.log"));
  const std::string message = "Max DNS suffixes configured: 32, not all DNS suffixes are set";
  size_t first = log.find(message);
  ASSERT_NE(first, std::string::npos) << log;
  // With 33 suffixes exactly one is dropped, so the limit message must appear once and only once.
  EXPECT_EQ(log.find(message, first + 1), std::string::npos);
}

TEST(SessionParams, ResetForgetsTheLastSessionsSuffixesAndRoutes) {
  resetAll();
  std::string text = answer("TunnelAllMode = 1\n" + repeatLines("dnsSuffixes", 3) + "Route = 10.0.0.0/255.0.0.0\n");
  ASSERT_EQ(applySessionParams(text.c_str(), 0, nullptr, 0), SESSION_PARAMS_OK);
  // A reset after a successful parse must clear the suffix count, the suffix text itself and the
  // routes.
  resetSessionParams();
  EXPECT_EQ(gSettings.dnsSuffixCount, 0);
  EXPECT_STREQ(gSettings.dnsSuffixes[2], "");
  EXPECT_EQ(gRouteCount, 0);
}

// Against the test appliance: the request as the appliance receives it, and the hand-off file.
class SessionParamsExchange : public ::testing::Test {
 protected:
  // Each test gets an appliance that serves the test CA's certificate, a fresh TLS context, a
  // fixed token and the appliance's host:port as the destination.
  void SetUp() override {
    cvtest::trustTestCa();
    initGlobalSettings();
    initClientCapabilities();
    ctx.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx);
    std::optional<SessionToken> made = SessionToken::fromDecoded("token123");
    ASSERT_TRUE(made);
    token = std::move(*made);
    destination = appliance.destination();
  }

  // Defaults give no error buffer and routes allowed; the 5 is passed unchanged to
  // get_sslvpn_params.
  int fetch(char* errorText = nullptr, int errorTextSize = 0, int noRoutes = 0) {
    return get_sslvpn_params(ctx.get(), destination.data(), token, noRoutes, 5, errorText, errorTextSize);
  }

  cvtest::HomeDir home;
  cvtest::TestAppliance appliance;
  SslCtxPtr ctx;
  SessionToken token;
  std::string destination;
};

TEST_F(SessionParamsExchange, RequestAndHandOffFile) {
  // The appliance adds the status line and headers, and the body starts with SessionId as the
  // parser requires.
  appliance.add(cvtest::Exchange::reply(200, "OK", {},
                                        "SessionId = 42\nRoute = 10.0.0.0/255.0.0.0\ndnsSuffixes = corp.example\n"));
  EXPECT_EQ(fetch(), SESSION_PARAMS_OK);
  ASSERT_TRUE(appliance.waitForRequests(1));
  // The request text depends on the machine, since supportipv6 is yes or no according to
  // clientSystemSupportsIpv6(). The Host header carries the destination exactly as passed.
  const std::string expected = "GET /cgi-bin/sslvpnclient?launchplatform=mac&znProto=3&supportipv6=" +
                               std::string(clientSystemSupportsIpv6() ? "yes" : "no") +
                               " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "User-Agent: Quenzor Corvantis for Linux 10.0.807\r\nHost: " +
                               destination +
                               "\r\nContent-Length: 0\r\nCache-Control: no-cache\r\nX-ZN-pda: true\r\n"
                               "Cookie: swap=dG9rZW4xMjM=\r\n\r\n";
  EXPECT_EQ(appliance.request(0).text(), expected);
  std::string handOff = readFile(kCvSettingsPath);
  // The hand-off file writes the key as lowercase "route" and writes dnsSuffixes entries under the
  // singular "dnsSuffix".
  EXPECT_NE(handOff.find("\nroute = 10.0.0.0/255.0.0.0\n"), std::string::npos) << handOff;
  EXPECT_NE(handOff.find("\ndnsSuffix = corp.example\n"), std::string::npos) << handOff;
}

TEST_F(SessionParamsExchange, RefusalsWriteNoHandOffFile) {
  // The three replies are served in order to the three fetches that follow: a PPP mode refusal, a
  // refusal by header, and an answer with no routes.
  gClientCapabilities.syncSupported = 0;
  appliance.add(cvtest::Exchange::reply(200, "OK", {}, "SessionId = 42\nTunnelAllMode = 1\nPppReq = sync\n"));
  appliance.add(cvtest::Exchange::reply(200, "OK", {"X-ZN-error: 3", "X-ZN-message: Session limit reached"},
                                        "SessionId = 42\nTunnelAllMode = 1\n"));
  appliance.add(cvtest::Exchange::reply(200, "OK", {}, "SessionId = 42\ndns1 = 10.0.0.1\n"));
  char errorText[128] = "";
  EXPECT_EQ(fetch(errorText, sizeof errorText), SESSION_PARAMS_REFUSED);
  EXPECT_STREQ(errorText, kUnsupportedPppModeText);
  EXPECT_EQ(fetch(errorText, sizeof errorText), SESSION_PARAMS_REFUSED);
  EXPECT_STREQ(errorText, "Session limit reached");
  EXPECT_EQ(fetch(errorText, sizeof errorText), SESSION_PARAMS_NO_ROUTES);
  struct stat st;
  // lstat failing shows that none of the three answers created the hand-off file, not even as a
  // link.
  EXPECT_NE(lstat(kCvSettingsPath, &st), 0);
}

TEST_F(SessionParamsExchange, FailuresGiveZeroAndClearTheOldRoutes) {
  // An earlier route is planted so the failed fetch can be seen clearing it.
  save_sslvpn_route("10.9.0.0", "255.255.0.0");
  appliance.add(cvtest::Exchange::reply(200, "OK", {}, "no session here\n"));
  EXPECT_EQ(fetch(), SESSION_PARAMS_FAILED);
  EXPECT_EQ(gRouteCount, 0);
  // With the appliance stopped, the connection itself fails and the result is still
  // SESSION_PARAMS_FAILED.
  appliance.stop();
  EXPECT_EQ(fetch(), SESSION_PARAMS_FAILED);  // nobody listening
}

}  // namespace
