// A scriptable stand-in for the appliance: an HTTPS server on a free loopback port, run by the test
// in background threads.
//
// It speaks HTTP/1.0 with one request per TLS connection, the way the client does. Each accepted
// connection takes the next scripted Exchange (in order): the appliance completes the handshake,
// reads the request (head up to the blank line, then Content-Length body bytes), records it byte
// for byte, waits the exchange's delay, answers, and ends with a TLS close (close_notify) and then a
// TCP close, or with a TCP close alone. A custom handler may take over the connection after the
// request was read (the tunnel tests exchange PPP frames there). A connection with no exchange left
// is recorded and closed without an answer.
//
//   cvtest::HomeDir home;                 // HOME for the client's CA bundle
//   cvtest::trustTestCa();
//   cvtest::TestAppliance appliance;      // CN=localhost, listening on 127.0.0.1 and ::1
//   appliance.add(cvtest::Exchange::reply(200, "OK", {"Set-Cookie: swap=abc"}, "body"));
//   SslCtxPtr ctx(sslInit(nullptr));
//   SslConnPtr conn(get_ssl_conn(ctx.get(), appliance.destination().c_str()));
//   ... httpReqSend(...) ...
//   EXPECT_EQ(appliance.request(0).text(), "POST /cgi-bin/userLogin HTTP/1.0\r\n...");
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/ossl_ptr.h"
#include "core/base/unique_fd.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait_until.h"

namespace cvtest {

// What one connection sent, and what its ClientHello offered.
struct RecordedRequest {
  bool handshakeDone = false;
  bool complete = false;                    // the whole head and Content-Length body arrived
  std::string head;                         // request line and headers, up to and including the blank line
  std::string body;                         // the Content-Length bytes after the head
  std::string trailer;                      // bytes that came in the same TLS record right after the body
  std::string serverName;                   // the SNI host name; empty when none was sent
  std::vector<std::string> offeredCiphers;  // the ClientHello's cipher suites, in order (OpenSSL names)

  // Everything the client wrote for this request: head + body + trailer.
  [[nodiscard]] std::string text() const { return head + body + trailer; }
};

// One scripted connection.
struct Exchange {
  enum class End {
    TlsClose,  // close_notify, then TCP close
    TcpClose,  // TCP close only: the client sees the stream end without a TLS close
  };
  // Gets the connection after the request was read (and the delay). The appliance ends the
  // connection as `end` says when the handler returns.
  using Handler = std::function<void(SSL* ssl, const RecordedRequest& request)>;

  std::string answer{};                // written in one SSL_write after the request (if no handler)
  std::chrono::milliseconds delay{0};  // wait before answering
  End end = End::TlsClose;
  bool readRequest = true;         // false: answer right after the handshake
  const TestCert* cert = nullptr;  // this connection's certificate (null: the appliance's)
  Handler handler{};               // replaces `answer` when set
  bool plainTcp = false;           // no TLS at all: write `answer` raw and close (a broken handshake)
  bool heldUntilHangUp = false;    // the delay ends early, without an answer, when the client hangs up

  // "HTTP/1.0 <status> <reason>" CR LF, each header line CR LF, a blank line, the body.
  static Exchange reply(int status, std::string_view reason, std::vector<std::string> headers = {},
                        std::string_view body = {});
  static Exchange raw(std::string bytes);
  static Exchange custom(Handler handler);
  // `exchange` held back until the client hangs up, so it comes too late for any time-out of the
  // client however loaded the machine is. A client that waits on regardless gets it after `limit`
  // and shows a wrong result instead of hanging.
  static Exchange tooLate(Exchange exchange, std::chrono::milliseconds limit = std::chrono::seconds(30));
};

class TestAppliance {
 public:
  // Listens on 127.0.0.1 and, when the host has IPv6 on loopback, on ::1 with the same free port,
  // presenting `cert` (default: the CA-issued CN=localhost certificate).
  explicit TestAppliance(const TestCert& cert = TestPki::instance().cert(CertKind::Localhost));
  explicit TestAppliance(CertKind kind) : TestAppliance(TestPki::instance().cert(kind)) {}
  // Listens on `ipv4Address` only (an address of another network namespace's interface, say).
  TestAppliance(const TestCert& cert, const std::string& ipv4Address);
  ~TestAppliance();  // stop()
  TestAppliance(const TestAppliance&) = delete;
  TestAppliance& operator=(const TestAppliance&) = delete;

  // Ends every open connection, joins the threads and closes the listening sockets (later
  // connections are refused); idempotent.
  void stop();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool hasIpv6() const { return hasIpv6_; }
  // "host:port" for the client, e.g. "localhost:40123"; "[::1]" gives "[::1]:40123".
  [[nodiscard]] std::string destination(std::string_view host = "localhost") const;

  // Appends to the script; connections take exchanges in order.
  TestAppliance& add(Exchange exchange);

  // Records of all connections so far, in the order they were accepted.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // The record of the i-th connection (an empty record when there is none).
  [[nodiscard]] RecordedRequest request(size_t i) const;
  // Waits until `count` connections have finished reading their request (or ended); false on time-out.
  [[nodiscard]] bool waitForRequests(size_t count, std::chrono::milliseconds timeout = cvtest::kPatience) const;

 private:
  void acceptLoop();
  void serve(UniqueFd fd, size_t index, Exchange exchange);
  void publish(size_t index, const RecordedRequest& record, bool finished);
  bool sleepUnlessStopped(std::chrono::milliseconds delay);
  bool sleepUnlessHungUp(int fd, std::chrono::milliseconds delay);
  void drain(int fd);

  SslCtxPtr ctx_;
  UniqueFd v4_, v6_, wake_;
  int port_ = 0;
  bool hasIpv6_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Exchange> script_;
  std::vector<RecordedRequest> records_;
  size_t finished_ = 0;
  std::vector<int> liveFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Answers of an appliance that does endpoint control. After the login the client's EPC check asks,
// each on its own connection: the agent version, the agent package when it installs one, the
// policy, and the verdict on its report.
Exchange epcVersionReply(std::string_view version, bool secondGeneration);
// The version query answered by an appliance that does no endpoint control.
Exchange epcNotServedReply();
struct EpcPolicy {
  std::string allow{};  // the lists as sent (escapes included); empty: no header
  std::string deny{};
  int recurringMode = 0;
  int recurringPeriod = 0;
  int logDetail = 1;
  int showCustomMessage = 0;
};
Exchange epcPolicyReply(const EpcPolicy& policy);
// "X-ZN-epcret: <verdict>" and, when not empty, "X-ZN-epcmsg: <message>".
Exchange epcVerdictReply(std::string_view verdict, std::string_view message = {});

}  // namespace cvtest
