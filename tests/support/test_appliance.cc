/*
 * Runs the scripted TLS server. The constructor binds the listeners and starts acceptLoop on its
 * own thread, which pairs each accepted socket with the next Exchange and a fresh record slot and
 * hands them to a worker running serve. serve handshakes, reads and publishes the request, waits,
 * answers, then half-closes and drains before closing. mutex_ guards the script, records, live
 * sockets and stopping_, and changed_ wakes waitForRequests and the delay sleeps. stop() ends
 * every thread before the listeners close.
 */
#include "tests/support/test_appliance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cvtest {

namespace {

// A head that grows to 1 MiB without its blank line stops being read and stays incomplete.
constexpr size_t kMaxHead = 1 << 20;
// drain gives up after this long even if the client never closes.
constexpr auto kDrainLimit = std::chrono::seconds(10);

// Per-connection state the ClientHello callback fills in.
struct HelloInfo {
  std::vector<std::string> ciphers;
};

// One ex-data slot shared by every SSL and allocated on first use; serve stores its HelloInfo
// there for onClientHello.
int helloIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Suites come as 2-byte IDs, so a 6-byte list is looked up at offsets 0, 2 and 4. An odd last byte
// and IDs OpenSSL does not know are skipped, and the handshake always continues.
int onClientHello(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  auto* info = static_cast<HelloInfo*>(SSL_get_ex_data(ssl, helloIndex()));
  const unsigned char* suites = nullptr;
  size_t length = SSL_client_hello_get0_ciphers(ssl, &suites);
  for (size_t i = 0; info && i + 1 < length; i += 2) {
    if (const SSL_CIPHER* c = SSL_CIPHER_find(ssl, suites + i)) info->ciphers.emplace_back(SSL_CIPHER_get_name(c));
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Port 0 lets the kernel pick a free port. The IPv6 socket is V6ONLY so it does not also take the
// IPv4 port. On a bind or listen failure the fd comes back empty, with that call's errno kept
// across reset(), which the constructor reads to spot EADDRINUSE.
UniqueFd listenOn(int family, int port, in_addr_t v4Address = htonl(INADDR_LOOPBACK)) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = v4Address;
    len = sizeof *a;
  } else {
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd.get(), 16) != 0) {
    int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Reads exactly one byte; false when the stream ended or failed.
bool readByte(SSL* ssl, char* c) { return SSL_read(ssl, c, 1) == 1; }

// The name must follow a CRLF, so neither the request line nor a header that merely ends in the
// name can match, and case is ignored. strtoul skips the spaces after the colon, so
// "Content-Length: 12" gives 12; no header gives 0.
size_t contentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (head.size() - at >= kName.size() && strncasecmp(head.data() + at, kName.data(), kName.size()) == 0)
      return static_cast<size_t>(strtoul(std::string(head.substr(at + kName.size())).c_str(), nullptr, 10));
  }
  return 0;
}

// The head is read one byte at a time so that no body byte is taken before Content-Length is
// known. If the stream ends early, complete stays false and head or body keep what arrived. Body
// reads are capped at 16384 bytes, the largest TLS record payload.
void readRequest(SSL* ssl, RecordedRequest& rec) {
  char c;
  while (!rec.head.ends_with("\r\n\r\n")) {
    if (rec.head.size() >= kMaxHead || !readByte(ssl, &c)) return;
    rec.head += c;
  }
  size_t want = contentLength(rec.head);
  rec.body.resize(want);
  size_t got = 0;
  while (got < want) {
    int n = SSL_read(ssl, rec.body.data() + got, static_cast<int>(std::min<size_t>(want - got, 16384)));
    if (n <= 0) {
      rec.body.resize(got);
      return;
    }
    got += static_cast<size_t>(n);
  }
  rec.complete = true;
  // Whatever the client wrote together with the request (the same record) belongs to it.
  while (int pending = SSL_pending(ssl)) {
    std::string more(static_cast<size_t>(pending), '\0');
    int n = SSL_read(ssl, more.data(), pending);
    if (n <= 0) break;
    rec.trailer.append(more, 0, static_cast<size_t>(n));
  }
}

// An empty answer succeeds without a write; otherwise a write shorter than the answer counts as
// failure.
bool writeAll(SSL* ssl, std::string_view bytes) {
  return bytes.empty() ||
         SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

}  // namespace

Exchange Exchange::reply(int status, std::string_view reason, std::vector<std::string> headers, std::string_view body) {
  Exchange e;
  // E.g. status 404, reason "Not Found", header "A: b" and body "x" give the status line, "A: b",
  // a blank line, then "x"; no Content-Length is added.
  e.answer = "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const std::string& h : headers) e.answer += h + "\r\n";
  e.answer += "\r\n";
  e.answer += body;
  return e;
}

Exchange Exchange::raw(std::string bytes) {
  Exchange e;
  e.answer = std::move(bytes);
  return e;
}

Exchange Exchange::custom(Handler handler) {
  Exchange e;
  e.handler = std::move(handler);
  return e;
}

Exchange Exchange::tooLate(Exchange exchange, std::chrono::milliseconds limit) {
  // The delay becomes the longest wait for the hang-up in serve; every other setting of exchange
  // is kept.
  exchange.delay = limit;
  exchange.heldUntilHangUp = true;
  return exchange;
}

TestAppliance::TestAppliance(const TestCert& cert) : TestAppliance(cert, "") {}

TestAppliance::TestAppliance(const TestCert& cert, const std::string& ipv4Address) {
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  EXPECT_TRUE(ctx_);
  EXPECT_EQ(1, SSL_CTX_use_certificate(ctx_.get(), cert.cert.get()));
  EXPECT_EQ(1, SSL_CTX_use_PrivateKey(ctx_.get(), cert.key.get()));
  SSL_CTX_set_num_tickets(ctx_.get(), 0);  // nothing but the answer travels after the handshake
  SSL_CTX_set_client_hello_cb(ctx_.get(), onClientHello, nullptr);

  // The same free port on both loopback addresses, so every destination form reaches us.
  in_addr_t v4Address = htonl(INADDR_LOOPBACK);
  if (!ipv4Address.empty()) {
    EXPECT_EQ(inet_pton(AF_INET, ipv4Address.c_str(), &v4Address), 1) << ipv4Address;
  }
  // Up to 20 tries: IPv4 takes a free port and IPv6 must bind the same number. If ::1 already has
  // that port taken, the IPv4 socket is dropped and the next try picks a new port. Any other IPv6
  // failure ends the loop with IPv4 only, and an IPv4 failure ends it with nothing.
  for (int attempt = 0; attempt < 20 && !v4_; ++attempt) {
    v4_ = listenOn(AF_INET, 0, v4Address);
    if (!v4_) break;
    port_ = boundPort(v4_.get());
    if (!ipv4Address.empty()) break;
    v6_ = listenOn(AF_INET6, port_);
    if (!v6_ && errno == EADDRINUSE) v4_.reset();
  }
  hasIpv6_ = v6_.valid();
  EXPECT_TRUE(v4_) << "cannot listen on " << (ipv4Address.empty() ? "127.0.0.1" : ipv4Address);
  wake_.reset(eventfd(0, EFD_CLOEXEC));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestAppliance::~TestAppliance() { stop(); }

std::string TestAppliance::destination(std::string_view host) const {
  return std::string(host) + ":" + std::to_string(port_);
}

TestAppliance& TestAppliance::add(Exchange exchange) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(exchange));
  return *this;
}

std::vector<RecordedRequest> TestAppliance::requests() const {
  std::lock_guard lock(mutex_);
  return records_;
}

RecordedRequest TestAppliance::request(size_t i) const {
  std::lock_guard lock(mutex_);
  return i < records_.size() ? records_[i] : RecordedRequest{};
}

bool TestAppliance::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // finished_ counts connections published as finished, not accepted ones, so a connection still
  // in its handshake does not count.
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

// Only the first call does anything. Shutting down the live sockets unblocks workers in
// SSL_accept, SSL_read, poll or drain; notify_all wakes sleepUnlessStopped; the eventfd wakes
// acceptLoop. The acceptor is joined before the workers, and because it starts no worker once
// stopping_ is set, workers_ no longer grows.
void TestAppliance::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : liveFds_) shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  uint64_t one = 1;
  if (wake_) (void)!write(wake_.get(), &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  // A stopped appliance refuses connections, like an appliance that is gone.
  v4_.reset();
  v6_.reset();
}

void TestAppliance::acceptLoop() {
  // A client that hangs up before the answer is written must not kill the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // the workers inherit this mask

  for (;;) {
    pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {v4_.get(), POLLIN, 0}, {v6_.get(), POLLIN, 0}};
    if (poll(fds, v6_ ? 3 : 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (int i = 1; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      UniqueFd conn(accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // Taking the exchange and the record slot and starting the worker under one lock pairs the
      // n-th accepted connection with the n-th exchange and record. A connection accepted after
      // stop() began is closed by conn without a record.
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      Exchange exchange;
      if (script_.empty()) {
        exchange.readRequest = true;  // recorded, then closed without an answer
      } else {
        exchange = std::move(script_.front());
        script_.pop_front();
      }
      size_t index = records_.size();
      records_.emplace_back();
      liveFds_.push_back(conn.get());
      workers_.emplace_back([this, fd = std::move(conn), index, ex = std::move(exchange)]() mutable {
        serve(std::move(fd), index, std::move(ex));
      });
    }
  }
}

// Each path through serve calls this with finished true exactly once, so finished_ counts
// connections.
void TestAppliance::publish(size_t index, const RecordedRequest& record, bool finished) {
  {
    std::lock_guard lock(mutex_);
    records_[index] = record;
    if (finished) ++finished_;
  }
  changed_.notify_all();
}

// True when the whole delay passed, false once stop() began; a zero delay returns true at once
// unless already stopping.
bool TestAppliance::sleepUnlessStopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

// Sleeps like sleepUnlessStopped, but false as soon as the client has hung up: nobody is left to
// answer. Only the end of the client's stream is waited for (POLLRDHUP), so bytes it sends meanwhile
// stay unread for TLS. stop() shuts the socket down, which ends the wait like a hang-up.
bool TestAppliance::sleepUnlessHungUp(int fd, std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLRDHUP, 0};
    const int rc = poll(&p, 1, static_cast<int>(left.count()));
    // Any event counts as a hang-up, including POLLHUP and POLLERR, which poll reports without
    // being asked; EINTR retries with the time left.
    if (rc > 0 || (rc < 0 && errno != EINTR)) return false;
  }
}

// Reads until the client closes, so closing our side never meets unread data (which would turn the
// close into a reset and could cost the client the answer it has not read yet).
void TestAppliance::drain(int fd) {
  // Polls in 100 ms slices so stop() is noticed soon; ends on end of stream, a read or poll error,
  // or after kDrainLimit.
  auto until = std::chrono::steady_clock::now() + kDrainLimit;
  char scratch[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) return;
    if (rc > 0 && read(fd, scratch, sizeof scratch) <= 0) return;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
}

void TestAppliance::serve(UniqueFd fd, size_t index, Exchange exchange) {
  RecordedRequest record;
  // Removes and closes the fd under the lock, so stop() never shuts down a number that was already
  // closed and reused. The fd is always in liveFds_ because acceptLoop added it before starting
  // this worker.
  auto finish = [&] {
    drain(fd.get());
    std::lock_guard lock(mutex_);
    liveFds_.erase(std::find(liveFds_.begin(), liveFds_.end(), fd.get()));
    fd.reset();
  };

  // plainTcp: the empty record is published first, then the raw answer is written unless stop()
  // came during the delay.
  if (exchange.plainTcp) {
    publish(index, record, true);
    if (sleepUnlessStopped(exchange.delay)) (void)!write(fd.get(), exchange.answer.data(), exchange.answer.size());
    // Half-closes so the client sees end of stream while drain can still read.
    shutdown(fd.get(), SHUT_WR);
    finish();
    return;
  }

  std::unique_ptr<SSL, CDeleter<SSL_free>> ssl(SSL_new(ctx_.get()));
  HelloInfo hello;
  // hello lives on this frame, which outlasts the handshake during which the callback fills it.
  SSL_set_ex_data(ssl.get(), helloIndex(), &hello);
  SSL_set_fd(ssl.get(), fd.get());
  if (exchange.cert) {
    SSL_use_certificate(ssl.get(), exchange.cert->cert.get());
    SSL_use_PrivateKey(ssl.get(), exchange.cert->key.get());
  }
  record.handshakeDone = SSL_accept(ssl.get()) == 1;
  record.offeredCiphers = std::move(hello.ciphers);
  if (const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) record.serverName = sni;
  if (!record.handshakeDone) {
    ERR_clear_error();
    publish(index, record, true);
    finish();
    return;
  }
  if (exchange.readRequest) readRequest(ssl.get(), record);
  publish(index, record, true);

  // If the client hung up or stop() began, nothing is written, but the TLS close and half-close
  // below still run.
  if (exchange.heldUntilHangUp ? sleepUnlessHungUp(fd.get(), exchange.delay) : sleepUnlessStopped(exchange.delay)) {
    if (exchange.handler)
      exchange.handler(ssl.get(), record);
    else
      (void)writeAll(ssl.get(), exchange.answer);
  }
  // One SSL_shutdown call sends close_notify without waiting for the client's.
  if (exchange.end == Exchange::End::TlsClose) SSL_shutdown(ssl.get());
  ERR_clear_error();
  shutdown(fd.get(), SHUT_WR);
  finish();
}

Exchange epcVersionReply(std::string_view version, bool secondGeneration) {
  return Exchange::reply(200, "OK", {}, std::string(secondGeneration ? "OPSWAT_VERSION: " : "CV_LINUX_EPC_VER: ") +
                                            std::string(version) + ";\n");
}

Exchange epcNotServedReply() { return epcVersionReply("0", false); }

Exchange epcPolicyReply(const EpcPolicy& policy) {
  std::vector<std::string> headers;
  if (!policy.allow.empty()) headers.push_back("X-ZN-sslvpnnac-allow: " + policy.allow);
  if (!policy.deny.empty()) headers.push_back("X-ZN-sslvpnnac-deny: " + policy.deny);
  headers.push_back("X-ZN-recurring-mode: " + std::to_string(policy.recurringMode));
  headers.push_back("X-ZN-recurring-period: " + std::to_string(policy.recurringPeriod));
  headers.push_back("X-ZN-log-detail-message: " + std::to_string(policy.logDetail));
  headers.push_back("X-ZN-show-custom-message: " + std::to_string(policy.showCustomMessage));
  return Exchange::reply(200, "OK", std::move(headers));
}

Exchange epcVerdictReply(std::string_view verdict, std::string_view message) {
  std::vector<std::string> headers = {"X-ZN-epcret: " + std::string(verdict)};
  if (!message.empty()) headers.push_back("X-ZN-epcmsg: " + std::string(message));
  return Exchange::reply(200, "OK", std::move(headers));
}

}  // namespace cvtest
