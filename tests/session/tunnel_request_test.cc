/*
 * Tests building and sending the tunnel's CONNECT request. It checks the exact text for each
 * sync/async mode and frame encoding, and that a token too long for the 1024-byte buffer is
 * refused without being printed. It checks that a protected token is decrypted up to its first
 * NUL, and that the request goes over a live TLS connection to a test appliance. Expected texts
 * are rebuilt independently by expectedRequest, and longestToken derives the size limits from
 * them.
 */
#include "core/session/tunnel_request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/ossl_ptr.h"
#include "core/client/settings.h"
#include "core/profiles/password_protection.h"
#include "core/session/tls_channel.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace {

const std::string kStart =
    "CONNECT localhost:0 HTTP/1.0\r\n"
    "X-SSLVPN-PROTOCOL: 2.0\r\n"
    "X-SSLVPN-SERVICE: CORVANTIS\r\n"
    "Proxy-Authorization:";
const std::string kAgent = "User-Agent: Quenzor Corvantis for Linux 10.0.807\r\n";

// Async adds the Connection-Medium line and unencoded framing adds two more lines; the trailing
// empty line ends the request head.
std::string expectedRequest(const std::string& token, bool sync, bool encoded) {
  return kStart + token + "\r\nX-CV-Client-Platform: Linux\r\n" + (sync ? "" : "Connection-Medium: MacOS\r\n") +
         kAgent + (encoded ? "" : "Frame-Encode: off\r\nX-ZN-PROTOCOL: 2.0\r\n") + "\r\n";
}

// The longest token the 1024-byte buffer takes for a mode (one byte stays for the terminator).
size_t longestToken(bool sync, bool encoded) { return 1023 - expectedRequest("", sync, encoded).size(); }

TEST(TunnelRequest, LinesForEachModeAndEncoding) {
  struct Case {
    const char* name;
    bool sync;
    bool encoded;
  };
  const Case cases[] = {
      {"sync, escaped frames", true, true},
      {"async, escaped frames", false, true},
      {"sync, length-prefixed frames", true, false},
      {"async, length-prefixed frames", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SecretBuffer> text = composeTunnelRequestText("c2Vzc2lvbg", c.sync, c.encoded);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->view(), expectedRequest("c2Vzc2lvbg", c.sync, c.encoded));
  }
}

TEST(TunnelRequest, TokenThatDoesNotFitIsRefused) {
  for (bool sync : {true, false}) {
    for (bool encoded : {true, false}) {
      SCOPED_TRACE(std::string(sync ? "sync" : "async") + (encoded ? " escaped" : " length-prefixed"));
      // The largest token that fits: with it the text is exactly 1023 bytes, and one more byte
      // must make composing fail.
      size_t room = longestToken(sync, encoded);
      std::optional<SecretBuffer> fits = composeTunnelRequestText(std::string(room, 't'), sync, encoded);
      ASSERT_TRUE(fits);
      EXPECT_EQ(fits->size(), 1023u);
      testing::internal::CaptureStdout();
      EXPECT_FALSE(composeTunnelRequestText(std::string(room + 1, 't'), sync, encoded));
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_TRUE(out.starts_with("ERROR: Session token too long for the tunnel request")) << out;
      // A run of the token's filler characters in the output would mean the secret token leaked
      // into the error message.
      EXPECT_EQ(out.find("ttt"), std::string::npos) << "the token must not be shown";
    }
  }
}

TEST(TunnelRequest, ProtectedTokenIsDecryptedUpToItsFirstNul) {
  // The decoded token holds a NUL at index 3, so only "abc" may reach the request text.
  std::optional<SessionToken> token = SessionToken::fromDecoded(std::string_view("abc\0def", 7));
  ASSERT_TRUE(token);
  std::optional<SecretBuffer> text = composeTunnelRequest(*token, false, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), expectedRequest("abc", false, true));
  // Not a whole cipher block, so it cannot decrypt under any key (a whole block of junk would pass
  // the padding check now and then, the key being random per process).
  const char junk[15] = {1, 2, 3};
  EXPECT_FALSE(composeTunnelRequest(SessionToken::fromProtectedBytes(SecretBuffer(junk, sizeof junk)), false, true));
}

class TunnelSend : public ::testing::Test {
 protected:
  void SetUp() override {
    initGlobalSettings();
    initClientCapabilities();
    cvtest::trustTestCa();
    ctx.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx);
  }
  cvtest::HomeDir home;
  SslCtxPtr ctx;
  cvtest::TestAppliance appliance;
};

TEST_F(TunnelSend, RequestGoesOutWholeForThisConnectionsSettings) {
  // Async mode with unencoded frames matches expectedRequest(..., false, false) checked at the end
  // of the test.
  gSettings.pppMode = 2;  // the appliance chose async
  gSettings.pppFrameEncoded = 0;
  // After the request the stream carries frames both ways; the request record must not swallow them.
  std::string fromClient;
  // Reads exactly one 5-byte frame after the request and answers with one. If the request record
  // carried extra bytes, this read or the client's reply read would see them.
  appliance.add(cvtest::Exchange::custom([&](SSL* ssl, const cvtest::RecordedRequest&) {
    char frame[5];
    if (SSL_read(ssl, frame, sizeof frame) == sizeof frame) fromClient.assign(frame, sizeof frame);
    SSL_write(ssl, "PONG!", 5);
  }));
  std::optional<SessionToken> token = SessionToken::fromDecoded("decoded-session-token");
  ASSERT_TRUE(token);
  SslConnPtr conn(get_ssl_conn(ctx.get(), appliance.destination().c_str()));
  ASSERT_TRUE(conn);
  ASSERT_EQ(sendTunnelRequest(conn.get(), *token), TunnelRequestSend::Sent);
  ASSERT_EQ(SSL_write(conn.get(), "PING!", 5), 5);
  char reply[16];
  EXPECT_EQ(cv_ssl_read(conn.get(), reply, sizeof reply), 5);
  EXPECT_EQ(std::string(reply, 5), "PONG!");
  ASSERT_TRUE(appliance.waitForRequests(1));
  EXPECT_EQ(appliance.request(0).text(), expectedRequest("decoded-session-token", false, false));
  // fromClient is filled in on the appliance's side, so it is compared only after the connection
  // is closed and the appliance stopped.
  conn.reset();
  appliance.stop();
  EXPECT_EQ(fromClient, "PING!");
}

TEST_F(TunnelSend, OversizeTokenSendsNothing) {
  gSettings.pppMode = 1;
  gSettings.pppFrameEncoded = 1;
  // The appliance answers nothing, so it only records what arrives on this connection.
  appliance.add(cvtest::Exchange::raw(""));
  // One byte over the limit for sync, escaped frames, the mode set just above.
  std::optional<SessionToken> token = SessionToken::fromDecoded(std::string(longestToken(true, true) + 1, 'k'));
  ASSERT_TRUE(token);
  {
    SslConnPtr conn(get_ssl_conn(ctx.get(), appliance.destination().c_str()));
    ASSERT_TRUE(conn);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendTunnelRequest(conn.get(), *token), TunnelRequestSend::NotComposed);
    (void)testing::internal::GetCapturedStdout();
  }
  ASSERT_TRUE(appliance.waitForRequests(1));
  // An empty, incomplete request shows that not a single byte was written when composing failed.
  EXPECT_EQ(appliance.request(0).text(), "");
  EXPECT_FALSE(appliance.request(0).complete);
}

}  // namespace
