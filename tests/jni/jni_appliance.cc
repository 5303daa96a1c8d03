// The test appliance for the Java tests of libCorvantis: serves one scripted scenario on a free
// loopback port while a JVM drives the library against it, then says whether the client did what the
// scenario expects.
//
//   cv_jni_appliance --home DIR --scenario NAME --status FILE --plan FILE
//
// --home     the test's HOME, whose CA bundle is made to trust the appliance's test CA
// --scenario "connection": a self-signed certificate (the user is asked), a login that wants a
//            one-time password and a device registration (no statement of its own), the session's
//            routes and DNS settings, a tunnel carrying payloads both ways until the client ends it,
//            and the logout.
//            "stall": a login whose answer never comes.
// --status   lines for the test: "port N" once listening, "login" once the login request is in
// --plan     the stand-in pppd's plan for the scenario (CV_FAKE_PPPD_PLAN)
//
// The exit status is 0 when the client's requests were the ones expected.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/appliance_report.h"
#include "tests/support/fake_pppd/payload.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"
#include "tests/support/tunnel_peer.h"

namespace {

using cvtest::appendLine;
using cvtest::Exchange;
using cvtest::Report;
using cvtest::requestLine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "jni-session-5c1e";
constexpr std::string_view kSwapCookie = "am5pLXNlc3Npb24tNWMxZQ==";  // Base64 of kToken
constexpr uint64_t kUpSeed = 5101, kDownSeed = 5102;
constexpr size_t kUpBytes = 6000, kUnitSize = 1000, kDownUnits = 6;
// The GUI answers the one-time password with 300 bytes of these; the client sends at most 254.
constexpr char kOtpByte = 'k';
constexpr size_t kOtpSent = 254;

struct Options {
  std::string home, scenario, status, plan;
};



[[noreturn]] void usage() {
  fprintf(stderr, "usage: cv_jni_appliance --home DIR --scenario connection|stall --status FILE --plan FILE\n");
  exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--home")
      o.home = argv[i + 1];
    else if (a == "--scenario")
      o.scenario = argv[i + 1];
    else if (a == "--status")
      o.status = argv[i + 1];
    else if (a == "--plan")
      o.plan = argv[i + 1];
    else
      usage();
  }
  if (o.home.empty() || o.status.empty() || o.plan.empty() || (o.scenario != "connection" && o.scenario != "stall"))
    usage();
  return o;
}

bool carriesCookie(const cvtest::RecordedRequest& r) {
  return r.head.find("swap=" + std::string(kSwapCookie)) != std::string::npos;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  return cvtest::waitUntil(done, Clock::now() + limit);
}

std::string sessionParameters() {
  return "SessionId = 42\n"
         "Route = 10.20.0.0/255.255.0.0\n"
         "Route = 192.168.77.0/255.255.255.0\n"
         "Ipv6Route = 2001:db8:20::/48\n"
         "ipv6Support = yes\n"
         "GlobalIPv6Addr = 2001:db8:20::2\n"
         "dns1 = 10.20.0.53\n"
         "dns2 = 10.20.0.54\n"
         "dnsSuffixes = corp.example\n"
         "dnsSuffixes = lab.example\n"
         "NoProfileCreate = 1\n"
         "AllowSaveUser = 1\n"
         "pppFrameEncoded = 1\n";
}

int connection(const Options& o) {
  cvtest::TestAppliance appliance(cvtest::CertKind::SelfSigned);
  const std::string cookie = "Set-Cookie: swap=" + std::string(kSwapCookie) + "; path=/";
  appliance.add(Exchange::reply(200, "OK",
                                {cookie, "X-ZN-tf: 1", "X-ZN-message: Enter your OTP", "X-ZN-pda: pdarequired",
                                 "X-ZN-pwdexpdays: 5", "X-ZN-maychangepwd: 1"}));
  appliance.add(Exchange::reply(200, "OK", {"X-ZN-tfresult: 0"}));
  appliance.add(Exchange::reply(200, "OK", {"X-ZN-pda: new"}));  // no statement: the built-in one is shown
  // Each device answer carries the account's password expiry again (a missing one means none).
  appliance.add(Exchange::reply(200, "OK", {"X-ZN-pda: approved", "X-ZN-pwdexpdays: 5"}));
  appliance.add(cvtest::epcNotServedReply());
  appliance.add(Exchange::reply(200, "OK", {}, sessionParameters()));
  auto tunnel = std::make_shared<cvtest::TunnelLog>();
  cvtest::TunnelPlan plan;
  plan.expectedRequest = cvtest::tunnelRequestText(kToken, /*sync=*/false, cvtest::Framing::Escaped);
  const std::string down = cvtest::payloadBytes(kDownSeed, kUnitSize * kDownUnits);
  for (size_t at = 0; at < down.size(); at += kUnitSize) plan.unitsToClient.push_back(down.substr(at, kUnitSize));
  plan.bytesFromClient = kUpBytes;
  plan.limit = 60s;
  appliance.add(cvtest::tunnelExchange(plan, tunnel));
  appliance.add(Exchange::reply(200, "OK"));

  std::ofstream(o.plan) << "linkup=10.9.0.2 exchange=" << kUpSeed << ":" << kUpBytes << ":" << kDownSeed << ":"
                        << down.size() << " wait\n";
  appendLine(o.status, "port " + std::to_string(appliance.port()));

  const bool tunnelEnded = waitFor([&] { return tunnel->waitFinished(0ms); }, 90s);
  const bool loggedOut = !cvtest::stopRequested() && appliance.waitForRequests(8, 20s);
  appliance.stop();

  Report report;
  const auto requests = appliance.requests();
  auto request = [&](size_t i) { return i < requests.size() ? requests[i] : cvtest::RecordedRequest{}; };
  // The GUI set the credentials; the password went in protected and comes out as it was given.
  report.check(requestLine(request(0)) == "POST /cgi-bin/userLogin HTTP/1.0" &&
                   request(0).body == "username=alice&password=s3cret%21&domain=LocalDomain&login=true",
               "login: " + requestLine(request(0)) + " " + (request(0).body.empty() ? "(no body)" : "with the GUI's credentials"));
  report.check(request(1).body == "password=" + std::string(kOtpSent, kOtpByte) && carriesCookie(request(1)),
               "one-time password: the first 254 bytes of the GUI's answer, with the session cookie");
  report.check(requestLine(request(2)) == "POST /cgi-bin/registerDevice HTTP/1.0", "device registration asked");
  report.check(request(3).body == "pdaResult=accept", "the GUI's agreement sent: " + request(3).body);
  report.check(requestLine(request(5)).starts_with("GET /cgi-bin/sslvpnclient?") && carriesCookie(request(5)),
               "session parameters: " + requestLine(request(5)));
  report.check(tunnel->requestMatched(), "tunnel opened with the session token");
  report.check(tunnel->fromClient() == cvtest::payloadBytes(kUpSeed, kUpBytes),
               "tunnel: " + std::to_string(tunnel->fromClient().size()) + " bytes from the client, intact");
  report.check(tunnelEnded && tunnel->clientClosed(), "the client closed the tunnel");
  report.check(loggedOut && requestLine(request(7)) == "POST /cgi-bin/userLogout HTTP/1.0" && carriesCookie(request(7)),
               "logout: " + requestLine(request(7)));
  report.check(requests.size() == 8, std::to_string(requests.size()) + " connections, 8 expected");
  return report.allOk() ? 0 : 1;
}

int stall(const Options& o) {
  cvtest::TestAppliance appliance;
  Exchange login = Exchange::reply(200, "OK", {"Set-Cookie: swap=" + std::string(kSwapCookie)});
  login.delay = 120s;  // the answer the client is waiting for when it is told to stop
  appliance.add(login);
  std::ofstream(o.plan) << "exit=0\n";
  appendLine(o.status, "port " + std::to_string(appliance.port()));

  Report report;
  const bool asked = waitFor([&] { return appliance.request(0).complete; }, 60s);
  if (asked) appendLine(o.status, "login");
  report.check(asked, "login request in");
  // The client gives up its connection; nothing else may follow (no session, so no logout).
  (void)waitFor([] { return false; }, 3s);
  appliance.stop();
  report.check(appliance.requests().size() == 1, std::to_string(appliance.requests().size()) + " connections, 1 expected");
  return report.allOk() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  cvtest::stopOnSignals();
  setenv("HOME", o.home.c_str(), 1);
  cvtest::trustTestCa();
  return o.scenario == "connection" ? connection(o) : stall(o);
}
