/*
 * Finds free loopback ports and starts peers that hold connections open. freeLoopbackPort binds a
 * probe socket to port 0, reads the port the kernel picked and closes the probe, so the port is
 * free only at that moment. OpensslServer starts openssl s_server on such a port and counts as
 * ready once "ACCEPT" shows in its output. silentListener, by contrast, keeps its own listening
 * socket and never accepts.
 */
#include "tests/support/openssl_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

namespace cvtest {

int freeLoopbackPort(const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  UniqueFd probe(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return 0;
  // The storage is zeroed, so the port is 0 and bind lets the kernel choose one.
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return 0;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return 0;
    length = sizeof *a;
  }
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  // getsockname writes the chosen port back into storage. Bad address text, socket failure and
  // bind failure all give 0, and the probe is closed when UniqueFd goes out of scope.
  if (bind(probe.get(), address, length) != 0 || getsockname(probe.get(), address, &length) != 0) return 0;
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

UniqueFd silentListener(std::string* destination) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets bind choose a free one. With nobody calling accept, connections only wait in the
  // backlog.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if (!listener || bind(listener.get(), raw, sizeof address) != 0 || listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), raw, &length) != 0)
    return {};
  *destination = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // *destination is written only on success; on failure it is left as it was.
  return listener;
}

OpensslServer::OpensslServer(const TestCert& cert, const std::vector<std::string>& extra, const std::string& host)
    : port_(freeLoopbackPort(host)) {
  // Port 0 means probing failed. No child starts, ready() stays false and output() is empty.
  if (port_ == 0) return;
  // IPv6 addresses are bracketed: "::1" with port 4433 gives "[::1]:4433".
  const std::string accept = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                             std::to_string(port_);
  std::vector<std::string> args = {"s_server", "-accept", accept, "-cert", cert.certPath, "-key", cert.keyPath};
  args.insert(args.end(), extra.begin(), extra.end());
  RunOptions options;
  // The child's run is bounded at five minutes.
  options.timeout = std::chrono::minutes(5);
  child_ = std::make_unique<ChildProcess>("/usr/bin/openssl", args, options);
  // Ready needs both a started child and "ACCEPT" in its output.
  ready_ = child_->started() && child_->waitForOutput("ACCEPT");
}

// Standard output comes first, then standard error; the result is empty when no child was made.
std::string OpensslServer::output() const { return child_ ? child_->out() + child_->err() : std::string(); }

}  // namespace cvtest
