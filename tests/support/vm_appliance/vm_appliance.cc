// The test appliance with a real pppd behind its tunnel, for the VM suite (tests/vm/suite.sh), where
// the kernel has PPP. It serves N whole sessions on ADDRESS (login with a session cookie, no endpoint
// control, session parameters with one route and a DNS server, the tunnel, logout). Each tunnel starts /usr/sbin/pppd on a
// pseudo-terminal of its own (in sync mode with the HDLC line discipline on the master, so one read
// is one frame) and relays pppd's bytes to and from the client in the session's unit encoding.
//
// With --peer engine the tunnel is served instead by the test appliance's own PPP peer (the built-in
// engine in the server role behind a tun interface in this network namespace, ppp_peer.h), with the
// same addresses and MTU: no pseudo-terminal and no pppd on the appliance's side, so a benchmark
// measures the client's path rather than the appliance's pppd. The peer keeps TLS in one thread and
// runs its engine and interface in another: in a single thread it would do the same work as the
// client's engine and be as much the limit as the client.
//
//   cv_vm_appliance --listen ADDRESS --name HOST --home DIR --status FILE --logs DIR
//                   --framing escaped|length --mode async|sync [--peer pppd|engine] [--sessions N]
//                   [--limit SECONDS]
//
// --name    the certificate's CN, which the client connects to; the client's CA bundle under --home
//           is made to trust the test CA that issued it
// --status  one line per event, for the suite: "port N", "tunnel I up", "tunnel I end WHY" (WHY:
//           client-closed, dropped), "tunnel I longest-unit N" (payload bytes of the client's
//           longest unit), "pppd I exit S", "logout I ok"; with --peer engine also "tunnel I link-up"
//           (IPCP is up and the interface configured), "tunnel I terminate-acked" (the client's
//           Terminate-Request was acknowledged), and "peer I exit S REASON" (the status pppd would
//           have ended with, and LCP's reason) in place of pppd's
// --logs    pppd's own debug logs: appliance-pppd.I.log (none with --peer engine)
// SIGUSR1   drops the current tunnel's TCP connection without a TLS close (a broken transport)
//
// The exit status is 0 when every session went the whole way: login, parameters, the tunnel request
// the client must send, and the logout with the session cookie.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ppp_peer.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"
#include "tests/support/tunnel_peer.h"

namespace {

using cvtest::Exchange;
using cvtest::Framing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "vm-session-5c21";
constexpr std::string_view kSwapCookie = "dm0tc2Vzc2lvbi01YzIx";  // Base64 of kToken
// The appliance's end of the link, the address it gives the client, and the network behind it.
constexpr const char* kLocalAddress = "198.18.1.1";
constexpr const char* kClientAddress = "198.18.1.2";
constexpr const char* kRoute = "198.19.10.0/255.255.255.0";
constexpr const char* kDnsServer = "198.19.10.53";
constexpr int kMtu = 1280;
constexpr int kHdlcLineDiscipline = 13;
// A frame never exceeds what the HDLC line discipline can hold; a read this large takes any of them.
constexpr size_t kReadSize = 65536;

std::atomic<bool> gStop{false};
std::atomic<bool> gDrop{false};
void onStop(int /*signal*/) { gStop.store(true); }
void onDrop(int /*signal*/) { gDrop.store(true); }

struct Options {
  std::string listen, name, home, status, logs;
  Framing framing = Framing::Escaped;
  bool sync = false;
  bool enginePeer = false;
  int sessions = 1;
  int limitSeconds = 300;
};

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: cv_vm_appliance --listen ADDRESS --name HOST --home DIR --status FILE --logs DIR "
          "--framing escaped|length --mode async|sync [--peer pppd|engine] [--sessions N] [--limit SECONDS]\n");
  exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage();
    const std::string_view value = argv[++i];
    if (a == "--listen")
      o.listen = value;
    else if (a == "--name")
      o.name = value;
    else if (a == "--home")
      o.home = value;
    else if (a == "--status")
      o.status = value;
    else if (a == "--logs")
      o.logs = value;
    else if (a == "--framing" && (value == "escaped" || value == "length"))
      o.framing = value == "escaped" ? Framing::Escaped : Framing::LengthPrefixed;
    else if (a == "--mode" && (value == "async" || value == "sync"))
      o.sync = value == "sync";
    else if (a == "--peer" && (value == "pppd" || value == "engine"))
      o.enginePeer = value == "engine";
    else if (a == "--sessions" && atoi(value.data()) > 0)
      o.sessions = atoi(value.data());
    else if (a == "--limit" && atoi(value.data()) > 0)
      o.limitSeconds = atoi(value.data());
    else
      usage();
  }
  if (o.listen.empty() || o.name.empty() || o.home.empty() || o.status.empty() || o.logs.empty()) usage();
  return o;
}

class StatusFile {
 public:
  explicit StatusFile(std::string path) : path_(std::move(path)) {}
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::ofstream(path_, std::ios::app) << line << std::endl;
  }

 private:
  std::string path_;
  std::mutex mutex_;
};

bool sslWriteAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool writeUnit(int master, std::string_view unit) {
  // One write per unit: in sync mode the line discipline takes each write as one frame.
  while (!unit.empty()) {
    const ssize_t n = write(master, unit.data(), unit.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    unit.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// pppd as the appliance runs it: on the slave as its line, our addresses, nothing asked of the peer.
pid_t startPppd(int slave, const Options& o, int session) {
  const std::string log = o.logs + "/appliance-pppd." + std::to_string(session) + ".log";
  const std::string mtu = std::to_string(kMtu);
  std::vector<std::string> args = {"pppd",    "nodetach", "noauth", "local", "nocrtscts", "nolock",
                                   "noccp",   "mtu",      mtu,      "mru",   mtu,
                                   std::string(kLocalAddress) + ":" + kClientAddress,
                                   "ipparam", "appliance", "debug", "logfile", log};
  if (o.sync) args.emplace_back("sync");
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  dup2(slave, STDIN_FILENO);
  dup2(slave, STDOUT_FILENO);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/usr/sbin/pppd", argv.data());
  _exit(127);
}

// Waits up to `limit` for pppd; its exit status, or -1 when it did not end (it is then killed).
int reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One tunnel: the client's units go to pppd, pppd's reads go to the client, until either side ends.
void serveTunnel(SSL* ssl, const cvtest::RecordedRequest& request, const Options& o, int session,
                 StatusFile& status) {
  const std::string tag = std::to_string(session);
  if (request.text() != cvtest::tunnelRequestText(kToken, o.sync, o.framing)) {
    status.add("tunnel " + tag + " bad-request");
    (void)sslWriteAll(ssl, "HTTP/1.0 400 Bad Request\r\n\r\n");
    return;
  }
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    status.add("tunnel " + tag + " no-pty");
    return;
  }
  termios tio{};
  tcgetattr(master, &tio);
  cfmakeraw(&tio);
  tcsetattr(master, TCSANOW, &tio);
  if (o.sync) {
    int discipline = kHdlcLineDiscipline;
    if (ioctl(master, TIOCSETD, &discipline) != 0) status.add("tunnel " + tag + " no-n_hdlc");
  }
  gDrop.store(false);
  const pid_t pppd = startPppd(slave, o, session);
  close(slave);
  status.add("tunnel " + tag + " up");

  const int sock = SSL_get_fd(ssl);
  cvtest::UnitReader reader(o.framing);
  std::vector<std::string> units;
  std::vector<char> buf(kReadSize);
  bool lineOpen = true;
  size_t longestUnit = 0;
  // Bytes written to the master before pppd has set up its line are lost when it changes the line
  // discipline; in sync mode the client's retransmission then meets pppd's own in one merged frame,
  // again and again. The client's units wait until pppd's first frame shows that the line is ready,
  // as they would on an appliance whose pppd is running already.
  bool pppdReady = false;
  std::vector<std::string> held;
  std::string why = "limit";
  const auto deadline = Clock::now() + std::chrono::seconds(o.limitSeconds);
  while (Clock::now() < deadline && !gStop.load()) {
    if (gDrop.load()) {
      // No TLS close: the client sees its stream end, as when a router between us gives up.
      shutdown(sock, SHUT_RDWR);
      why = "dropped";
      break;
    }
    pollfd fds[2] = {{sock, POLLIN, 0}, {lineOpen ? master : -1, POLLIN, 0}};
    const int ready = SSL_pending(ssl) > 0 ? 1 : poll(fds, 2, 200);
    if (ready < 0 && errno != EINTR) break;
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        why = "client-closed";
        ERR_clear_error();
        break;
      }
      units.clear();
      reader.feed(std::string_view(buf.data(), static_cast<size_t>(n)), units);
      for (std::string& unit : units) {
        longestUnit = std::max(longestUnit, unit.size());
        if (!pppdReady)
          held.push_back(std::move(unit));
        else if (lineOpen && !writeUnit(master, unit))
          lineOpen = false;
      }
    }
    if (lineOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(master, buf.data(), buf.size());
      if (n > 0 && !pppdReady) {
        pppdReady = true;
        for (const std::string& unit : held)
          if (lineOpen && !writeUnit(master, unit)) lineOpen = false;
        held.clear();
      }
      if (n > 0) {
        if (!sslWriteAll(ssl, cvtest::frameUnit(o.framing, std::string_view(buf.data(), static_cast<size_t>(n))))) {
          why = "client-closed";
          break;
        }
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        lineOpen = false;  // pppd has closed its line; the client still decides when the tunnel ends
      }
    }
  }
  status.add("tunnel " + tag + " end " + why);
  status.add("tunnel " + tag + " longest-unit " + std::to_string(longestUnit));
  // A tunnel that is gone is a hang-up for pppd, as on a real appliance.
  close(master);
  kill(pppd, SIGHUP);
  status.add("pppd " + tag + " exit " + std::to_string(reap(pppd, std::chrono::seconds(20))));
}

// A tunnel served by the PPP peer. Its handler runs in the appliance's thread for the connection;
// the main thread reports the link coming up and passes SIGUSR1's drop on to it.
struct EngineTunnel {
  std::shared_ptr<cvtest::PppPeerLog> log = std::make_shared<cvtest::PppPeerLog>();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> dropped{false};
  bool linkReported = false;  // main thread only
};

Exchange engineTunnelExchange(const Options& o, int session, StatusFile& status, EngineTunnel& tunnel) {
  cvtest::PppPeerPlan plan;
  plan.framing = o.framing;
  plan.sync = o.sync;
  plan.expectedRequest = cvtest::tunnelRequestText(kToken, o.sync, o.framing);
  plan.localAddress = kLocalAddress;
  plan.clientAddress = kClientAddress;
  plan.mtu = kMtu;
  plan.limit = std::chrono::seconds(o.limitSeconds);
  // The benchmark's appliance must not be what limits the client: TLS and the engine get a thread each.
  plan.twoThreads = true;
  Exchange exchange = cvtest::pppPeerExchange(plan, tunnel.log);
  exchange.handler = [serve = std::move(exchange.handler), expected = plan.expectedRequest, session, &status,
                      &tunnel](SSL* ssl, const cvtest::RecordedRequest& request) {
    const std::string tag = std::to_string(session);
    if (request.text() != expected) {
      status.add("tunnel " + tag + " bad-request");
      serve(ssl, request);  // answers 400
      return;
    }
    status.add("tunnel " + tag + " up");
    tunnel.started.store(true);
    serve(ssl, request);
    tunnel.finished.store(true);
    const cvtest::PppPeerLog& log = *tunnel.log;
    const std::string why = tunnel.dropped.load() ? "dropped" : log.clientClosed() ? "client-closed" : "limit";
    status.add("tunnel " + tag + " end " + why);
    status.add("tunnel " + tag + " longest-unit " + std::to_string(log.longestUnitFromClient()));
    if (log.terminateAcknowledged()) status.add("tunnel " + tag + " terminate-acked");
    status.add("peer " + tag + " exit " + std::to_string(log.endStatus().value_or(-1)) + " " + log.endReason());
  };
  return exchange;
}

// The main thread's part in the engine's tunnels: "tunnel I link-up" once, and a drop for the
// tunnel that runs when SIGUSR1 came.
void watchEngineTunnels(std::vector<std::unique_ptr<EngineTunnel>>& tunnels, StatusFile& status) {
  if (tunnels.empty()) return;  // pppd's tunnels watch for the drop themselves
  const bool drop = gDrop.exchange(false);
  for (size_t i = 0; i < tunnels.size(); ++i) {
    EngineTunnel& t = *tunnels[i];
    if (!t.started.load() || t.finished.load()) continue;
    if (!t.linkReported && t.log->waitLinkUp(std::chrono::milliseconds(0))) {
      t.linkReported = true;
      status.add("tunnel " + std::to_string(i + 1) + " link-up");
    }
    if (drop) {
      t.dropped.store(true);
      t.log->drop();
    }
  }
}

std::string sessionParameters(const Options& o) {
  std::string body = "SessionId = 42\n";
  body += std::string("Route = ") + kRoute + "\n";
  body += std::string("dns1 = ") + kDnsServer + "\n";
  body += std::string("pppFrameEncoded = ") + (o.framing == Framing::Escaped ? "1" : "0") + "\n";
  body += std::string("PppReq = ") + (o.sync ? "sync" : "async") + "\n";
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onStop;
  for (int s : {SIGTERM, SIGINT}) sigaction(s, &sa, nullptr);
  sa.sa_handler = onDrop;
  sigaction(SIGUSR1, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  setenv("HOME", options.home.c_str(), 1);
  cvtest::trustTestCa();
  const cvtest::TestCert cert = cvtest::TestPki::instance().issue({.subject = "/CN=" + options.name}, "appliance");

  StatusFile status(options.status);
  std::vector<std::unique_ptr<EngineTunnel>> engineTunnels;  // outlive the appliance's threads
  cvtest::TestAppliance appliance(cert, options.listen);
  for (int session = 1; session <= options.sessions; ++session) {
    appliance.add(Exchange::reply(200, "OK", {"Set-Cookie: swap=" + std::string(kSwapCookie) + "; path=/"}));
    appliance.add(cvtest::epcNotServedReply());
    appliance.add(Exchange::reply(200, "OK", {}, sessionParameters(options)));
    if (options.enginePeer) {
      engineTunnels.push_back(std::make_unique<EngineTunnel>());
      appliance.add(engineTunnelExchange(options, session, status, *engineTunnels.back()));
    } else {
      appliance.add(Exchange::custom([&options, &status, session](SSL* ssl, const cvtest::RecordedRequest& request) {
        serveTunnel(ssl, request, options, session, status);
      }));
    }
    appliance.add(Exchange::reply(200, "OK"));
  }
  status.add("port " + std::to_string(appliance.port()));

  constexpr size_t kPerSession = 5;  // login, EPC version query, parameters, tunnel, logout
  const size_t expected = kPerSession * static_cast<size_t>(options.sessions);
  const auto deadline = Clock::now() + std::chrono::seconds(options.limitSeconds);
  while (!gStop.load() && Clock::now() < deadline && !appliance.waitForRequests(expected, std::chrono::milliseconds(100))) {
    watchEngineTunnels(engineTunnels, status);
  }
  bool ok = appliance.waitForRequests(expected, std::chrono::milliseconds(0));
  const std::vector<cvtest::RecordedRequest> requests = appliance.requests();
  for (int session = 1; session <= options.sessions; ++session) {
    const size_t first = kPerSession * static_cast<size_t>(session - 1);
    auto head = [&](size_t i) { return i < requests.size() ? requests[i].head : std::string(); };
    const bool login = head(first).starts_with("POST /cgi-bin/userLogin HTTP/1.0\r\n");
    const bool params = head(first + 2).starts_with("GET /cgi-bin/sslvpnclient?");
    const std::string logout = head(first + 4);
    const bool loggedOut = logout.starts_with("POST /cgi-bin/userLogout HTTP/1.0\r\n") &&
                           logout.find("swap=" + std::string(kSwapCookie)) != std::string::npos;
    status.add("logout " + std::to_string(session) + (loggedOut ? " ok" : " missing"));
    ok = ok && login && params && loggedOut;
  }
  appliance.stop();
  return ok ? 0 : 1;
}
