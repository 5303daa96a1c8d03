#include "core/client/ssl_buffered_writer.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <csignal>
#include <string>
#include <thread>

#include "core/base/ossl_ptr.h"
#include "core/base/unique_fd.h"
#include "core/client/frame_codec.h"
#include "tests/support/fake_pppd/payload.h"
#include "tests/support/frame_units.h"

namespace {

// A throwaway self-signed certificate for the server end.
void makeServerIdentity(SSL_CTX* ctx) {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_NE(key, nullptr);
  X509Ptr cert(X509_new());
  ASSERT_NE(cert, nullptr);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("appliance.test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key.get()), 1);
}

// A real TLS connection over a socketpair: the test writes through the client end, a thread reads
// everything the server end receives until the client goes away. Application-data records sent by
// the client are counted, one per TLS write of up to 16 KiB.
class TlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // a write to a closed socket must fail, not end the test
    ssl_buffered_reset();
    serverCtx_.reset(SSL_CTX_new(TLS_server_method()));
    clientCtx_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(serverCtx_ && clientCtx_);
    ASSERT_NO_FATAL_FAILURE(makeServerIdentity(serverCtx_.get()));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    clientFd_.reset(fds[0]);
    serverFd_.reset(fds[1]);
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

    SSL_set_msg_callback_arg(client_.get(), &recordsSent_);
    SSL_set_msg_callback(client_.get(), [](int writeP, int, int contentType, const void* buf, size_t len, SSL*,
                                            void* arg) {
      if (writeP == 1 && contentType == SSL3_RT_HEADER && len > 0 &&
          static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA)
        ++*static_cast<int*>(arg);
    });
    reader_ = std::thread([this] {
      char buf[16384];
      int n;
      while ((n = SSL_read(server_.get(), buf, sizeof buf)) > 0) received_.append(buf, static_cast<size_t>(n));
    });
  }

  void TearDown() override {
    if (reader_.joinable()) closeClient();
  }

  // Ends the client side and returns everything the server received.
  const std::string& closeClient() {
    ::shutdown(clientFd_.get(), SHUT_RDWR);
    reader_.join();
    return received_;
  }

  SslCtxPtr serverCtx_, clientCtx_;
  UniqueFd clientFd_, serverFd_;
  SslPtr client_, server_;
  int recordsSent_ = 0;
  std::thread reader_;
  std::string received_;
};

TEST_F(TlsPair, SmallUnitsWaitForTheFlushAndLeaveInOneWrite) {
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    const std::string payload(100, static_cast<char>(0x70 + i));  // includes 7D and 7E, which get escaped
    char unit[escapedUnitCapacity(100)];
    const int length = encode_packet(payload.data(), 100, unit);
    ASSERT_EQ(ssl_buffered_write(client_.get(), unit, length), length);
    expected.append(unit, static_cast<size_t>(length));
  }
  EXPECT_EQ(recordsSent_, 0);
  EXPECT_EQ(ssl_buffered_length(), static_cast<int>(expected.size()));

  EXPECT_EQ(ssl_buffered_flush(client_.get()), static_cast<int>(expected.size()));
  EXPECT_EQ(recordsSent_, 1);
  EXPECT_EQ(ssl_buffered_length(), 0);
  EXPECT_EQ(ssl_buffered_flush(client_.get()), 0);  // nothing left: no empty write
  EXPECT_EQ(recordsSent_, 1);
  EXPECT_EQ(closeClient(), expected);
}

// Records leave as soon as one is full, at most one record per TLS write; what is left waits for the
// flush. Everything arrives once and in order, also with TLS writes that may go out in pieces and
// with data larger than the whole buffer among the units.
TEST_F(TlsPair, FullRecordsLeaveAsSoonAsTheyAreBuffered) {
  std::string expected;
  auto write = [&](const std::string& unit) {
    ASSERT_EQ(ssl_buffered_write(client_.get(), unit.data(), static_cast<int>(unit.size())),
              static_cast<int>(unit.size()));
    expected += unit;
  };
  for (const bool partialWrites : {false, true}) {
    SCOPED_TRACE(partialWrites ? "partial writes" : "whole writes");
    if (partialWrites) SSL_set_mode(client_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    const int recordsBefore = recordsSent_;
    for (int i = 0; i < 16; ++i) write(std::string(1000, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(recordsSent_, recordsBefore);
    write(std::string(1000, '!'));  // 17000 bytes: one full record
    EXPECT_EQ(recordsSent_, recordsBefore + 1);
    EXPECT_EQ(ssl_buffered_length(), 17000 - SslBufferedWriter::kRecordSize);
    // Many more records' worth: the buffer wraps round many times.
    for (int i = 0; i < 300; ++i) write(std::string(1000 + i * 7, static_cast<char>('A' + i % 26)));
    EXPECT_LT(ssl_buffered_length(), SslBufferedWriter::kRecordSize);
    write(std::string(SslBufferedWriter::kCapacity + 10, '#'));  // more than the buffer holds
    EXPECT_EQ(ssl_buffered_length(), 0);
    write("tail");
    EXPECT_EQ(ssl_buffered_flush(client_.get()), 4);
  }
  const std::string& got = closeClient();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// Units encoded straight into the buffer arrive as the codec encodes them on its own, whatever their
// size: up to a long sync-mode frame of nothing but flag bytes, whose escaped form is larger than the
// buffer.
TEST_F(TlsPair, UnitsEncodedInPlaceMatchTheCodec) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case kCases[] = {
      {"one byte", "\x7E"},
      {"a full frame with flags and escapes", cvtest::payloadBytes(1, 1500)},
      {"nearly a record", cvtest::payloadBytes(2, 16000)},
      {"a merged frame", cvtest::payloadBytes(3, 40000)},
      {"a merged frame of flags", std::string(40000, '\x7E')},
      {"the longest sync read", cvtest::payloadBytes(4, 65531)},
      {"longer than the buffer", cvtest::payloadBytes(5, 70000)},
  };
  SslBufferedWriter writer;
  std::string expected;
  for (const bool escaped : {true, false}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (escaped ? ", escaped" : ", length-prefixed"));
      const std::string unit = escaped ? encodeEscaped(c.payload) : encodeLengthPrefixed(c.payload);
      // Something already buffered in front, so units also start mid-buffer.
      ASSERT_EQ(writer.write(client_.get(), "lead", 4), 4);
      EXPECT_EQ(writer.writeUnit(client_.get(), escaped, c.payload.data(), static_cast<int>(c.payload.size())),
                static_cast<int>(unit.size()));
      expected += "lead" + unit;
    }
  }
  EXPECT_GE(writer.flush(client_.get()), 0);
  const std::string& got = closeClient();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_F(TlsPair, FailedWriteIsReported) {
  ASSERT_EQ(ssl_buffered_write(client_.get(), "frame", 5), 5);
  ::shutdown(clientFd_.get(), SHUT_WR);
  EXPECT_EQ(ssl_buffered_flush(client_.get()), -1);
  EXPECT_EQ(ssl_buffered_length(), 0);

  // The same failure when a full record leaves on its own.
  const std::string record(SslBufferedWriter::kRecordSize, 'x');
  EXPECT_EQ(ssl_buffered_write(client_.get(), record.data(), static_cast<int>(record.size())), -1);
  EXPECT_EQ(ssl_buffered_length(), 0);
  SslBufferedWriter writer;
  EXPECT_EQ(writer.writeUnit(client_.get(), true, record.data(), static_cast<int>(record.size())), -1);
  ERR_clear_error();
}

}  // namespace
