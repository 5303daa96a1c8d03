#include "core/client/tunnel_tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/base/ossl_ptr.h"
#include "core/base/unique_fd.h"
#include "tests/support/test_pki.h"

namespace {

// A TLS 1.3 connection over loopback TCP: the appliance's end is driven by the test, the client's
// end is set up as the built-in tunnel sets up its connection.
class TunnelConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    const cvtest::TestCert& cert = cvtest::TestPki::instance().cert(cvtest::CertKind::Localhost);
    serverCtx_.reset(SSL_CTX_new(TLS_server_method()));
    clientCtx_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(serverCtx_ && clientCtx_);
    ASSERT_EQ(SSL_CTX_use_certificate_file(serverCtx_.get(), cert.certPath.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx_.get(), cert.keyPath.c_str(), SSL_FILETYPE_PEM), 1);

    UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    clientFd_.reset(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(clientFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    serverFd_.reset(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(serverFd_);
    // Nagle's algorithm would hold the appliance's second session ticket until the first is
    // acknowledged: everything the test sends is to wait in the client's socket at once.
    const int one = 1;
    ASSERT_EQ(setsockopt(serverFd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);

    client_.reset(SSL_new(clientCtx_.get()));
    server_.reset(SSL_new(serverCtx_.get()));
    SSL_set_fd(client_.get(), clientFd_.get());
    SSL_set_fd(server_.get(), serverFd_.get());
    int accepted = 0;
    std::thread handshake([&] { accepted = SSL_accept(server_.get()); });
    const int connected = SSL_connect(client_.get());
    handshake.join();
    ASSERT_EQ(connected, 1);
    ASSERT_EQ(accepted, 1);
    ASSERT_EQ(SSL_version(client_.get()), TLS1_3_VERSION);
  }

  [[nodiscard]] int bytesInSocket() const {
    int n = -1;
    (void)ioctl(clientFd_.get(), FIONREAD, &n);
    return n;
  }

  SslCtxPtr serverCtx_, clientCtx_;
  UniqueFd clientFd_, serverFd_;
  SslPtr client_, server_;
};

// With read-ahead, one read(2) takes in records that poll no longer sees. Every application record
// among them must come out before a read says NoData (the relay then waits on the socket), also past
// TLS's own records between them: the session tickets sent after the handshake and a key update.
TEST_F(TunnelConnection, ReadAheadHandsOutEveryRecordItTookInBeforeNoData) {
  prepareTunnelSocket(client_.get());
  readAheadOnTunnel(client_.get());
  // The appliance's records are made in memory and reach the socket in one write, so that all of them
  // wait there before the client's first read.
  BIO* records = BIO_new(BIO_s_mem());
  ASSERT_NE(records, nullptr);
  SSL_set0_wbio(server_.get(), records);
  ASSERT_EQ(SSL_write(server_.get(), "first", 5), 5);
  ASSERT_EQ(SSL_key_update(server_.get(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
  ASSERT_EQ(SSL_write(server_.get(), "second", 6), 6);
  ASSERT_EQ(SSL_write(server_.get(), "third", 5), 5);
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(records, &bytes);
  ASSERT_GT(length, 0);
  ASSERT_EQ(write(serverFd_.get(), bytes, static_cast<size_t>(length)), length);
  // The session tickets came before, straight from the handshake.
  ASSERT_GT(bytesInSocket(), length);

  std::string received;
  char buffer[65535];
  for (int reads = 0;; ++reads) {
    ASSERT_LT(reads, 10);
    int n = 0;
    const TunnelRead r = readTunnel(client_.get(), buffer, sizeof buffer, &n);
    if (r != TunnelRead::Data) {
      EXPECT_EQ(r, TunnelRead::NoData);
      break;
    }
    received.append(buffer, static_cast<size_t>(n));
    // One read of the socket took everything: from here on only OpenSSL's buffer holds the rest.
    EXPECT_EQ(bytesInSocket(), 0);
  }
  EXPECT_EQ(received, "firstsecondthird");
  EXPECT_EQ(SSL_has_pending(client_.get()), 0);
}

}  // namespace
