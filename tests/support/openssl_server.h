// Peers other than the test appliance: the plain `openssl s_server` for a TLS server that completes
// the handshake and then never answers, one that speaks only an old protocol, one that listens on a
// single address; and a listener that never speaks at all.
//
//   cvtest::OpensslServer server(pki.cert(CertKind::Localhost), {"-tls1_3"});
//   ASSERT_TRUE(server.ready());
//   ... get_ssl_conn(ctx, ("localhost:" + std::to_string(server.port())).c_str()) ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/unique_fd.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_pki.h"

namespace cvtest {

class OpensslServer {
 public:
  // Starts "openssl s_server -accept HOST:PORT -cert ... -key ... EXTRA..." on a free port of the
  // loopback address `host`. Its standard input stays open, so it never writes a byte of its own.
  // Killed when the object goes.
  OpensslServer(const TestCert& cert, const std::vector<std::string>& extra, const std::string& host = "127.0.0.1");

  // True once it accepts connections.
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] int port() const { return port_; }
  // What it printed so far (for failure messages).
  [[nodiscard]] std::string output() const;

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> child_;
};

// A free TCP port of the loopback address `host` ("127.0.0.1" or "::1") at the time of the call.
int freeLoopbackPort(const std::string& host = "127.0.0.1");

// A peer that takes connections and never says a word: a socket listening on 127.0.0.1 that nobody
// accepts on (the kernel completes the TCP handshake). Its destination ("127.0.0.1:PORT") goes to
// *destination; closed (invalid) when it could not be made.
UniqueFd silentListener(std::string* destination);

}  // namespace cvtest
