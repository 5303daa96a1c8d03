// The test appliance as a program of its own, for scripts/demo.sh: it serves one scripted session on
// ADDRESS (login with a session cookie; the endpoint check with its agent package, policy and
// verdict; session parameters with two routes and no scripts; the PPP tunnel; logout). Its end of
// the tunnel is a PPP peer of its own (the built-in engine in the server role, with a tun interface
// in the appliance's network namespace), which gives the client its address and routes what the
// client sends to the networks of that namespace. At the end it prints what it saw.
//
//   cv_demo_appliance --listen ADDRESS --name HOST --home DIR --status FILE [--framing escaped|length]
//                     [--limit SECONDS]
//
// --name   the certificate's CN, which the client connects to
// --home   the demo's HOME: the client's CA bundle there is made to trust the appliance's test CA
// --status lines for the script that runs the demo: "port N" once listening, "link up IFACE" once
//          the PPP link is up and the appliance's interface configured
//
// The exit status is 0 when the session went the whole way: login, a passed endpoint check,
// parameters, a PPP link that came up and carried the client's packets, ended by the client's
// acknowledged Terminate-Request, and the logout with the session cookie.
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/appliance_report.h"
#include "tests/support/ppp_peer.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_archives.h"
#include "tests/support/test_pki.h"
#include "tests/support/tunnel_peer.h"

namespace {

using cvtest::appendLine;
using cvtest::Exchange;
using cvtest::Report;
using cvtest::requestLine;
using cvtest::waitUntil;
using cvtest::Framing;
using Clock = std::chrono::steady_clock;

// The session token and the cookie that carries it (its Base64 form).
constexpr std::string_view kToken = "demo-session-7f3a";
constexpr std::string_view kSwapCookie = "ZGVtby1zZXNzaW9uLTdmM2E=";
constexpr const char* kLocalAddress = "10.9.0.1";
constexpr const char* kClientAddress = "10.9.0.2";
constexpr const char* kRoutes[] = {"10.20.0.0/255.255.0.0", "192.168.77.0/255.255.255.0"};
constexpr const char* kDnsServer = "10.20.0.53";
// The endpoint check: the agent the appliance serves, what the demo host has (the agent's plan),
// and the policy: an antivirus and a directory the host must have, an application it must not run.
constexpr const char* kAgentVersion = "4.3.10";
constexpr const char* kAgentPlan = "holds OPSWATAV\nholds DIRECTORY\n";
constexpr const char* kAllowProfiles =
    "{Corporate\\:laptops:[Literal,OPSWATAV,1,Demo Antivirus,Other Antivirus,>=,4,<,7;"
    "Literal,DIRECTORY,/etc/ppp]}";
constexpr const char* kDenyProfiles = "{Forbidden:[Literal,PROCESS,demo-miner]}";


struct Options {
  std::string listen, name, home, status;
  Framing framing = Framing::Escaped;
  int limitSeconds = 40;
};

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: cv_demo_appliance --listen ADDRESS --name HOST --home DIR --status FILE "
          "[--framing escaped|length] [--limit SECONDS]\n");
  exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (a == "--listen")
      o.listen = value;
    else if (a == "--name")
      o.name = value;
    else if (a == "--home")
      o.home = value;
    else if (a == "--status")
      o.status = value;
    else if (a == "--framing" && std::string_view(value) == "escaped")
      o.framing = Framing::Escaped;
    else if (a == "--framing" && std::string_view(value) == "length")
      o.framing = Framing::LengthPrefixed;
    else if (a == "--limit" && atoi(value) > 0)
      o.limitSeconds = atoi(value);
    else
      usage();
  }
  if (o.listen.empty() || o.name.empty() || o.home.empty() || o.status.empty()) usage();
  return o;
}

// One field of a form body ("a=1&b=2"); never used for the password, which is not shown.
std::string formField(std::string_view body, std::string_view name) {
  for (size_t at = 0; at <= body.size();) {
    size_t end = body.find('&', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(at, end - at);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return "";
}

bool carriesCookie(const cvtest::RecordedRequest& r) {
  return r.head.find("swap=" + std::string(kSwapCookie)) != std::string::npos;
}

// The logout answer, then the wait for the client to close the connection: only then may the
// appliance stop without cutting the answer off.
Exchange logoutExchange(std::shared_ptr<std::atomic<bool>> done) {
  Exchange e = Exchange::custom([done](SSL* ssl, const cvtest::RecordedRequest&) {
    const std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
    if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) == static_cast<int>(answer.size())) {
      SSL_shutdown(ssl);
      const auto until = Clock::now() + std::chrono::seconds(10);
      char scratch[256];
      pollfd p{SSL_get_fd(ssl), POLLIN, 0};
      while (Clock::now() < until && poll(&p, 1, 100) >= 0) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && SSL_read(ssl, scratch, sizeof scratch) <= 0) break;
      }
    }
    done->store(true);
  });
  e.end = Exchange::End::TcpClose;  // the TLS close is already sent
  return e;
}

std::string sessionParameters(Framing framing) {
  std::string body = "SessionId = 42\n";
  for (const char* route : kRoutes) body += std::string("Route = ") + route + "\n";
  body += std::string("dns1 = ") + kDnsServer + "\n";
  body += std::string("pppFrameEncoded = ") + (framing == Framing::Escaped ? "1" : "0") + "\n";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  cvtest::stopOnSignals();
  // The client's CA bundle lives under HOME; the appliance's certificate is issued by a CA made now.
  setenv("HOME", options.home.c_str(), 1);
  cvtest::trustTestCa();
  const cvtest::TestCert cert = cvtest::TestPki::instance().issue({.subject = "/CN=" + options.name}, "demo");

  auto peer = std::make_shared<cvtest::PppPeerLog>();
  cvtest::PppPeerPlan plan;
  plan.framing = options.framing;
  plan.expectedRequest = cvtest::tunnelRequestText(kToken, /*sync=*/false, options.framing);
  plan.localAddress = kLocalAddress;
  plan.clientAddress = kClientAddress;
  plan.limit = std::chrono::seconds(options.limitSeconds);

  cvtest::TestAppliance appliance(cert, options.listen);
  appliance.add(Exchange::reply(200, "OK", {"Set-Cookie: swap=" + std::string(kSwapCookie) + "; path=/"}));
  const std::string agentPackage = cvtest::agentLibraryPackage(kAgentVersion, kAgentPlan);
  appliance.add(cvtest::epcVersionReply(kAgentVersion, /*secondGeneration=*/true));
  appliance.add(Exchange::reply(200, "OK", {"Content-Type: application/octet-stream"}, agentPackage));
  appliance.add(cvtest::epcPolicyReply({.allow = kAllowProfiles, .deny = kDenyProfiles}));
  appliance.add(cvtest::epcVerdictReply("pass"));
  appliance.add(Exchange::reply(200, "OK", {}, sessionParameters(options.framing)));
  appliance.add(cvtest::pppPeerExchange(plan, peer));
  auto logoutDone = std::make_shared<std::atomic<bool>>(false);
  appliance.add(logoutExchange(logoutDone));
  appendLine(options.status, "port " + std::to_string(appliance.port()));

  const auto deadline = Clock::now() + std::chrono::seconds(options.limitSeconds);
  const bool linkUp = waitUntil([&] { return peer->waitLinkUp(std::chrono::milliseconds(0)); }, deadline);
  if (linkUp) appendLine(options.status, "link up " + peer->interfaceName());
  const bool tunnelEnded = waitUntil([&] { return peer->waitFinished(std::chrono::milliseconds(0)); }, deadline);
  const bool loggedOut = waitUntil([&] { return logoutDone->load(); }, deadline);
  appliance.stop();

  const std::vector<cvtest::RecordedRequest> requests = appliance.requests();
  auto request = [&](size_t i) { return i < requests.size() ? requests[i] : cvtest::RecordedRequest{}; };
  Report report;
  printf("What the test appliance saw (%zu connections, one request each):\n", requests.size());

  const cvtest::RecordedRequest login = request(0);
  report.check(requestLine(login) == "POST /cgi-bin/userLogin HTTP/1.0", "1. login: " + requestLine(login));
  if (login.complete)
    report.line("user \"" + formField(login.body, "username") + "\", domain \"" + formField(login.body, "domain") +
                "\" (password not shown); answered with the session cookie \"swap\" (value not shown)");

  const cvtest::RecordedRequest version = request(1);
  const cvtest::RecordedRequest package = request(2);
  const cvtest::RecordedRequest policy = request(3);
  const cvtest::RecordedRequest verdict = request(4);
  const std::string reportLine = requestLine(verdict);
  report.check(requestLine(version) == "GET /cgi-bin/sslvpnclient?epcversionquery=cvx HTTP/1.0" &&
                   requestLine(package) == "GET /OPSWAT-Linux64.tgz HTTP/1.0" &&
                   requestLine(policy) == "GET /cgi-bin/sslvpnclient?getepcprofiles=true HTTP/1.0" &&
                   reportLine.starts_with("GET /cgi-bin/epcs?checkfailed=false&logoutneeded=false&") &&
                   carriesCookie(version) && carriesCookie(package) && carriesCookie(policy) && carriesCookie(verdict),
               "2. endpoint check, each request with the session cookie:");
  report.line(std::string("agent version query: answered ") + kAgentVersion + " (library agent)");
  report.line("agent package " + requestLine(package).substr(4, requestLine(package).rfind(' ') - 4) + ": sent " +
              std::to_string(agentPackage.size()) + " bytes (libCorvantisEpc.so and its version file)");
  report.line(std::string("policy: allow ") + kAllowProfiles + ", deny " + kDenyProfiles);
  report.line("report: " + reportLine.substr(4, reportLine.rfind(' ') - 4));
  report.line("verdict sent: pass");

  const cvtest::RecordedRequest params = request(5);
  report.check(requestLine(params).starts_with("GET /cgi-bin/sslvpnclient?") && carriesCookie(params),
               "3. session parameters: " + requestLine(params));
  if (params.complete)
    report.line(std::string("sent: routes ") + kRoutes[0] + " and " + kRoutes[1] + ", DNS server " + kDnsServer + ", " +
                (options.framing == Framing::Escaped ? "escaped" : "length-prefixed") + " PPP units, no scripts");

  report.check(peer->requestMatched(),
               "4. tunnel: " + requestLine(request(6)) +
                   (peer->requestMatched() ? " with the session token" : " (not the request expected)"));
  report.check(linkUp, std::string("PPP link up: the appliance's ") + peer->interfaceName() + " is " + kLocalAddress +
                           ", the client was given " + kClientAddress);
  report.check(peer->packetsFromClient() > 0,
               "IP packets from the client through the tunnel: " + std::to_string(peer->packetsFromClient()));
  report.check(tunnelEnded && peer->terminateAcknowledged() && peer->clientClosed(),
               "the client ended the link with a Terminate-Request (acknowledged) and closed the tunnel");

  const cvtest::RecordedRequest logout = request(7);
  report.check(loggedOut && requestLine(logout) == "POST /cgi-bin/userLogout HTTP/1.0" && carriesCookie(logout),
               "5. logout: " + requestLine(logout) + " with the session cookie");
  report.check(requests.size() == 8, "nothing else was asked");
  return report.allOk() ? 0 : 1;
}
