#include "core/session/tls_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/ossl_ptr.h"
#include "core/client/file_utils.h"
#include "core/client/settings.h"
#include "core/session/ciphers.h"
#include "core/session/http.h"
#include "tests/client/private_mounts.h"
#include "tests/support/local_users.h"
#include "tests/support/openssl_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace {

using cvtest::Exchange;
using cvtest::TestAppliance;

// A connection the appliance answers right after the handshake, without waiting for a request.
Exchange afterHandshake(std::string answer = {}, Exchange::End end = Exchange::End::TlsClose) {
  Exchange e = Exchange::raw(std::move(answer));
  e.readRequest = false;
  e.end = end;
  return e;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The cipher suites a context offers for TLS 1.2 and below (TLS 1.3 suites and the renegotiation
// signal are not governed by the cipher list).
std::vector<std::string> tls12Suites(const std::vector<std::string>& offered) {
  std::vector<std::string> out;
  for (const std::string& name : offered)
    if (!name.starts_with("TLS_")) out.push_back(name);
  return out;
}

// gSessionTimeout for one test, set back afterwards.
class SessionTimeout {
 public:
  explicit SessionTimeout(int seconds) : saved_(gSessionTimeout) { gSessionTimeout = seconds; }
  ~SessionTimeout() { gSessionTimeout = saved_; }

 private:
  int saved_;
};

constexpr const char* kNoResponse = "no response from remote site for authentication request\n\n";

class TlsChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    cvtest::trustTestCa();
    ctx.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx);
  }
  cvtest::HomeDir home;
  SslCtxPtr ctx;
};

TEST(Destination, SplitsHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"[fe80::1]:4433", "fe80::1", "4433"},
      {"[fe80::1]", "fe80::1", "443"},
      {"fe80::1", "fe80::1", "443"},
      {"vpn:8443", "vpn", "8443"},
      {"vpn.example.com", "vpn.example.com", "443"},
      {"10.0.0.1:4433", "10.0.0.1", "4433"},
      {"[::1]x", "::1", "443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<Destination> d = splitDestination(c.in);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
  }
  EXPECT_FALSE(splitDestination("[fe80::1"));
}

TEST_F(TlsChannel, ConnectsToEveryDestinationFormWithoutServerNameAndLeavesItUnchanged) {
  TestAppliance appliance;
  std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  if (appliance.hasIpv6()) hosts.push_back("[::1]");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    appliance.add(afterHandshake());
    std::string destination = appliance.destination(host);
    std::string before = destination;
    SslConnPtr conn(get_ssl_conn(ctx.get(), destination.data()));
    ASSERT_TRUE(conn);
    EXPECT_EQ(destination, before);
  }
  ASSERT_TRUE(appliance.waitForRequests(hosts.size()));
  for (const cvtest::RecordedRequest& r : appliance.requests()) {
    EXPECT_TRUE(r.handshakeDone);
    EXPECT_EQ(r.serverName, "");
  }
}

TEST_F(TlsChannel, RefusedDestinationsGiveNull) {
  // A port nobody listens on: bind, read the number, close.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&addr), len));
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  close(probe);
  std::string closedPort = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::string longHost(kMaxDestinationHost + 1, 'a');

  struct Case {
    const char* name;
    bool withContext;
    const char* destination;
    std::string printed;  // expected start of standard output
  };
  const Case cases[] = {
      {"null context", false, "localhost:443", ""},
      {"null destination", true, nullptr, ""},
      {"empty destination", true, "", ""},
      {"unclosed IPv6 bracket", true, "[fe80::1", "ERROR: Invalid IPv6 address: [fe80::1\n"},
      {"connection refused", true, closedPort.c_str(), "ERROR: connect: Connection refused"},
      {"name that does not resolve", true, "no-such-host.invalid:443", ""},
      {"host longer than 127 characters", true, longHost.c_str(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    SSL* conn = get_ssl_conn(c.withContext ? ctx.get() : nullptr, c.destination);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(conn, nullptr);
    SslConnPtr owner(conn);
    if (c.printed.empty())
      EXPECT_EQ(out, "");
    else
      EXPECT_TRUE(out.starts_with(c.printed)) << out;
  }
}

TEST_F(TlsChannel, FailedHandshakeIsRetriedOnceOnTheSameConnection) {
  TestAppliance appliance;
  Exchange notTls = Exchange::raw("HTTP/1.0 400 Bad Request\r\n\r\n");
  notTls.plainTcp = true;
  appliance.add(std::move(notTls));
  testing::internal::CaptureStdout();
  SslConnPtr conn(get_ssl_conn(ctx.get(), appliance.destination().c_str()));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(conn);
  size_t first = out.find("ERROR: SSL_connect");
  size_t retry = out.find("Retrying...\n");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(retry, std::string::npos) << out;
  EXPECT_NE(out.find("ERROR: SSL_connect", retry), std::string::npos) << out;
  ASSERT_TRUE(appliance.waitForRequests(1));
  EXPECT_EQ(appliance.requests().size(), 1u);
}

// A peer that takes the connection but never answers the ClientHello holds the handshake for good:
// only a cancel request from another thread (the GUI's disconnect) can end it, and it does so
// without a retry or an error to show.
TEST_F(TlsChannel, CancelFromAnotherThreadEndsAHandshakeThatGetsNoAnswer) {
  std::string destination;
  UniqueFd listener = cvtest::silentListener(&destination);
  ASSERT_TRUE(listener);

  connectionCancel().reset();
  std::thread gui([&] {
    // Once the connection is in, the client waits for the ServerHello.
    pollfd accepted{listener.get(), POLLIN, 0};
    poll(&accepted, 1, -1);
    connectionCancel().request();
  });
  testing::internal::CaptureStdout();
  SslConnPtr conn(get_ssl_conn(ctx.get(), destination.c_str()));
  const std::string out = testing::internal::GetCapturedStdout();
  gui.join();
  connectionCancel().reset();
  EXPECT_FALSE(conn);
  EXPECT_EQ(out, "") << "a cancelled handshake is neither an error to show nor one to retry";
}

// Every exchange is bounded by the session time-out. A peer that takes the connection and never
// speaks TLS ends the handshake; one that completes the handshake and then says nothing (a TLS 1.3
// server sends session tickets, which make the socket readable without any answer) ends the wait
// for the answer, be it read as an HTTP answer or block by block. Each ends with the no-response
// message, the handshake without a second try.
TEST_F(TlsChannel, SilentPeersEndWithinTheTimeOut) {
  using Clock = std::chrono::steady_clock;
  SessionTimeout bound(1);
  // Half the 30-second default: tells the bound from the default however busy the machine is.
  constexpr auto kLimit = std::chrono::seconds(15);

  std::string silentTcp;
  UniqueFd listener = cvtest::silentListener(&silentTcp);
  ASSERT_TRUE(listener);
  testing::internal::CaptureStdout();
  auto start = Clock::now();
  SslConnPtr conn(get_ssl_conn(ctx.get(), silentTcp.c_str()));
  auto took = Clock::now() - start;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(conn);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, kLimit);
  EXPECT_EQ(out, kNoResponse);

  cvtest::OpensslServer silentTls(cvtest::TestPki::instance().cert(cvtest::CertKind::Localhost), {"-tls1_3"});
  ASSERT_TRUE(silentTls.ready()) << silentTls.output();
  const std::string destination = "localhost:" + std::to_string(silentTls.port());
  for (const bool httpAnswer : {true, false}) {
    SCOPED_TRACE(httpAnswer ? "HTTP answer" : "answer read block by block");
    conn.reset(get_ssl_conn(ctx.get(), destination.c_str()));
    ASSERT_TRUE(conn);
    EXPECT_EQ(SSL_version(conn.get()), TLS1_3_VERSION);
    testing::internal::CaptureStdout();
    start = Clock::now();
    if (httpAnswer) {
      HttpReqPtr req(httpReqNew("POST", destination.c_str(), "/cgi-bin/userLogin", nullptr, "login=true"));
      EXPECT_EQ(HttpResPtr(httpReqSend(req.get(), conn.get(), 1)), nullptr);
    } else {
      ASSERT_TRUE(sslWriteAll(conn.get(), "GET / HTTP/1.0\r\n\r\n", 18));
      char block[256];
      if (awaitAnswer(conn.get(), 1)) {
        EXPECT_EQ(cv_ssl_read(conn.get(), block, sizeof block), 0);
      }
    }
    took = Clock::now() - start;
    out = testing::internal::GetCapturedStdout();
    EXPECT_LT(took, kLimit);
    EXPECT_EQ(out, kNoResponse);
    conn.reset();  // the server serves one connection at a time
  }
}

// A name that resolves to ::1 first and 127.0.0.1 second, with the appliance only on 127.0.0.1:
// the refused first address is no failure; the second one connects.
TEST_F(TlsChannel, EveryAddressOfTheNameIsTriedInOrder) {
  if (!isolated()) GTEST_SKIP() << "needs the private /etc of isolate.sh";
  std::ofstream("/etc/hosts", std::ios::app) << "::1 both.corvantis.test\n127.0.0.1 both.corvantis.test\n";
  std::optional<Destination> dest = splitDestination("both.corvantis.test");
  ASSERT_TRUE(dest);
  const Resolution found = resolveDestination(*dest);
  ASSERT_EQ(found.addresses.size(), 2u);
  if (addressText(found.addresses[0]) != "::1") GTEST_SKIP() << "the resolver puts IPv4 first on this host";
  EXPECT_EQ(addressText(found.addresses[1]), "127.0.0.1");

  cvtest::OpensslServer v4Only(cvtest::TestPki::instance().cert(cvtest::CertKind::Localhost), {}, "127.0.0.1");
  ASSERT_TRUE(v4Only.ready()) << v4Only.output();
  const std::string destination = "both.corvantis.test:" + std::to_string(v4Only.port());
  testing::internal::CaptureStdout();
  SslConnPtr conn(get_ssl_conn(ctx.get(), destination.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a refused address that is not the last is no error";
  ASSERT_TRUE(conn);

  // With the server gone, every address is refused: the last refusal is reported.
  const std::string nobody = "both.corvantis.test:" + std::to_string(cvtest::freeLoopbackPort());
  testing::internal::CaptureStdout();
  conn.reset(get_ssl_conn(ctx.get(), nobody.c_str()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(conn);
  EXPECT_EQ(out, "ERROR: connect: Connection refused (111)\n");
}

// TLS 1.2 is the floor whatever else the context allows: with the security level and the cipher
// list opened up for a TLS 1.1 server, the handshake is still refused, and it is the floor alone
// that refuses it.
TEST_F(TlsChannel, ServerThatSpeaksOnlyTls11IsRefused) {
  cvtest::OpensslServer old(cvtest::TestPki::instance().cert(cvtest::CertKind::Localhost),
                            {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_TRUE(old.ready()) << old.output();
  const std::string destination = "localhost:" + std::to_string(old.port());
  for (const bool withFloor : {true, false}) {
    SCOPED_TRACE(withFloor ? "as made" : "floor removed");
    SslCtxPtr opened(sslInit(nullptr));
    ASSERT_TRUE(opened);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(opened.get()), TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(opened.get(), "DEFAULT:@SECLEVEL=0"), 1);
    if (!withFloor) {
      ASSERT_EQ(SSL_CTX_set_min_proto_version(opened.get(), TLS1_VERSION), 1);
    }
    testing::internal::CaptureStdout();
    SslConnPtr conn(get_ssl_conn(opened.get(), destination.c_str()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(conn != nullptr, !withFloor) << out;
    if (conn) {
      EXPECT_EQ(SSL_version(conn.get()), TLS1_1_VERSION);
    }
  }
}

// The context trusts the system's default store besides the per-user bundle: a CA found only there
// (SSL_CERT_FILE, here a private file) vouches for the appliance.
TEST(SystemTrustStore, CaOnlyInTheSystemStoreIsTrusted) {
  cvtest::HomeDir home;  // a fresh per-user bundle, without the test CA
  TempDir store;
  const std::string emptyFile = store.write("empty.pem", "");
  struct Case {
    const char* name;
    std::string certFile;
    long want;
  };
  const Case cases[] = {
      {"test CA in the system store", cvtest::TestPki::instance().ca().certPath, X509_V_OK},
      {"empty system store", emptyFile, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  TestAppliance appliance;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SSL_CERT_FILE", c.certFile.c_str(), 1);
    setenv("SSL_CERT_DIR", store.path().c_str(), 1);
    SslCtxPtr ctx(sslInit(nullptr));
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    ASSERT_TRUE(ctx);
    appliance.add(afterHandshake());
    SslConnPtr conn(get_ssl_conn(ctx.get(), appliance.destination().c_str()));
    ASSERT_TRUE(conn);
    EXPECT_EQ(SSL_get_verify_result(conn.get()), c.want);
  }
}

// The context never fails a handshake over the certificate; the verification result is left for
// the caller to judge.
TEST_F(TlsChannel, HandshakeSucceedsWhateverTheCertificateAndKeepsTheVerifyResult) {
  struct Case {
    const char* name;
    cvtest::CertKind kind;
    long result;
  };
  const Case cases[] = {
      {"issued by a trusted CA", cvtest::CertKind::Localhost, X509_V_OK},
      {"wrong name (not a chain matter)", cvtest::CertKind::WrongName, X509_V_OK},
      {"expired", cvtest::CertKind::Expired, X509_V_ERR_CERT_HAS_EXPIRED},
      {"self-signed", cvtest::CertKind::SelfSigned, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppliance appliance(c.kind);
    appliance.add(afterHandshake());
    SslConnPtr conn(get_ssl_conn(ctx.get(), appliance.destination().c_str()));
    ASSERT_TRUE(conn);
    EXPECT_EQ(SSL_get_verify_result(conn.get()), c.result);
  }
}

TEST_F(TlsChannel, ReadFillsTheBufferAndReportsEachKindOfEnd) {
  struct Case {
    const char* name;
    size_t sent;
    Exchange::End end;
    std::vector<int> reads;  // results of successive cv_ssl_read calls with a 4096-byte buffer
  };
  const Case cases[] = {
      {"100 bytes then TLS close", 100, Exchange::End::TlsClose, {100}},
      {"5000 bytes into 4096", 5000, Exchange::End::TlsClose, {4096, 904}},
      {"exactly a buffer then TLS close", 4096, Exchange::End::TlsClose, {4096, 0}},
      {"TCP close without TLS close keeps the bytes", 100, Exchange::End::TcpClose, {100}},
  };
  TestAppliance appliance;
  for (const Case& c : cases) appliance.add(afterHandshake(pattern(c.sent), c.end));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SslConnPtr conn(get_ssl_conn(ctx.get(), appliance.destination().c_str()));
    ASSERT_TRUE(conn);
    std::string got;
    for (int want : c.reads) {
      char buffer[4096];
      int n = cv_ssl_read(conn.get(), buffer, sizeof buffer);
      EXPECT_EQ(n, want);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, pattern(c.sent));
  }
}

TEST(TlsRead, NullConnection) {
  char buffer[16];
  testing::internal::CaptureStdout();
  EXPECT_EQ(cv_ssl_read(nullptr, buffer, sizeof buffer), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid SSL handle\n");
}

TEST_F(TlsChannel, DefaultListOffersTheTableInOrder) {
  // The names this OpenSSL still knows, in table order; the others (RC4, triple DES, fixed ECDH) are
  // skipped by the library.
  std::vector<std::string> usable;
  for (const char* name : cipherCmds) {
    if (!name) break;
    SslCtxPtr probe(SSL_CTX_new(TLS_client_method()));
    if (SSL_CTX_set_cipher_list(probe.get(), name) == 1) usable.emplace_back(name);
  }
  ASSERT_GE(usable.size(), 20u);
  EXPECT_EQ(usable.front(), "ECDHE-RSA-AES256-GCM-SHA384");

  std::vector<std::string> configured;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
    configured.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
  EXPECT_EQ(tls12Suites(configured), usable);

  TestAppliance appliance;
  appliance.add(afterHandshake());
  SslConnPtr conn(get_ssl_conn(ctx.get(), appliance.destination().c_str()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(appliance.waitForRequests(1));
  EXPECT_EQ(tls12Suites(appliance.request(0).offeredCiphers), usable);
}

TEST_F(TlsChannel, ChosenCipherIsTheOnlyOlderSuiteOffered) {
  SslCtxPtr chosen(sslInit(setCipherCmdOptions("AES128-SHA")));
  ASSERT_TRUE(chosen);
  TestAppliance appliance;
  appliance.add(afterHandshake());
  SslConnPtr conn(get_ssl_conn(chosen.get(), appliance.destination().c_str()));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(appliance.waitForRequests(1));
  EXPECT_EQ(tls12Suites(appliance.request(0).offeredCiphers), std::vector<std::string>{"AES128-SHA"});
}

TEST(TlsContext, DefaultCipherListAndBuiltinCertificate) {
  std::string list = defaultCipherList();
  EXPECT_EQ(list.size(), 605u);
  EXPECT_TRUE(list.starts_with("ECDHE-RSA-RC4-SHA:ECDHE-RSA-AES256-GCM-SHA384:"));
  EXPECT_TRUE(list.ends_with(":DHE-DSS-AES128-SHA"));

  std::string_view pem = builtinRootCertificate();
  ASSERT_EQ(pem.size(), 1984u);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
}

class CaBundle : public ::testing::Test {
 protected:
  void writeBundle(const std::string& content) {
    ASSERT_EQ(0, system(("mkdir -p '" + home.path() + "/.corvantisCerts/PUB_CERT'").c_str()));
    std::ofstream(path, std::ios::binary) << content;
  }
  cvtest::HomeDir home;
  std::string path = caBundlePath();
  std::string builtin{builtinRootCertificate()};
};

TEST_F(CaBundle, PathIsUnderHome) { EXPECT_EQ(path, home.path() + "/.corvantisCerts/PUB_CERT/ca-bundle.crt"); }

TEST_F(CaBundle, MissingBundleIsCreatedWithTheBuiltinCertificateFirst) {
  // With and without the optional system-wide bundle, each in a private /usr/share/corvantis.
  if (!isolated()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
  TempDir share;
  TestMount mounted = TestMount::bind(share.path(), "/usr/share");
  ASSERT_TRUE(mounted.ok());
  const std::string systemBundle = cvtest::TestPki::instance().ca().pem;
  for (bool withSystemBundle : {true, false}) {
    SCOPED_TRACE(withSystemBundle ? "with a system-wide bundle" : "without one");
    if (withSystemBundle) {
      ASSERT_EQ(mkdir("/usr/share/corvantis", 0755), 0);
      std::ofstream(kSystemCaBundle) << systemBundle;
    } else {
      ASSERT_EQ(system("rm -rf /usr/share/corvantis"), 0);
    }
    ASSERT_EQ(system(("rm -f '" + path + "'").c_str()), 0);
    testing::internal::CaptureStderr();
    const long rc = verifyRootCAFile(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "an optional file is no error to show";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(path), builtin + (withSystemBundle ? systemBundle : ""));
  }
}

TEST_F(CaBundle, ExistingBundleIsKeptOrPatched) {
  const std::string tail(3000, 'x');
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"starts with a certificate line: untouched", "-----BEGIN CERTIFICATE-----\nabc\n",
       "-----BEGIN CERTIFICATE-----\nabc\n"},
      {"other first line: built-in written right after it, over what follows", "# local roots\n" + tail,
       "# local roots\n" + builtin + tail.substr(builtin.size())},
      {"empty file: nothing to patch", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBundle(c.before);
    EXPECT_EQ(verifyRootCAFile(0), 0);
    EXPECT_EQ(readFile(path), c.after);
  }
}

TEST_F(CaBundle, ResetRebuildsTheBundle) {
  writeBundle("-----BEGIN CERTIFICATE-----\nstale\n");
  (void)verifyRootCAFile(1);
  EXPECT_TRUE(readFile(path).starts_with(builtin));
}

TEST_F(CaBundle, HomeWithShellCharactersStaysOneWord) {
  std::string odd = home.path() + "/it's a home;touch injected";
  ASSERT_EQ(0, mkdir(odd.c_str(), 0700));
  setenv("HOME", odd.c_str(), 1);
  ASSERT_EQ(0, chdir(home.path().c_str()));
  (void)verifyRootCAFile(0);
  (void)verifyRootCAFile(1);
  EXPECT_TRUE(readFile(odd + "/.corvantisCerts/PUB_CERT/ca-bundle.crt").starts_with(builtin));
  EXPECT_FALSE(fileExists((home.path() + "/injected").c_str()));
  EXPECT_FALSE(fileExists((home.path() + "/it").c_str()));
}

TEST_F(CaBundle, BundleThatCannotBeCreatedFailsTheContext) {
  // A file where the directory should be: neither mkdir nor the bundle can be made.
  std::ofstream(home.file(".corvantisCerts")) << "not a directory";
  EXPECT_EQ(verifyRootCAFile(0), -1);
  testing::internal::CaptureStdout();
  SSL_CTX* ctx = sslInit(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ctx, nullptr);
  SSL_CTX_free(ctx);
  EXPECT_EQ(out, "failed load trusted CA root certificate from path [" + path + "]\n");
}

// Run as root through sudo, the bundle below the user's home is the user's file: made for the user,
// and never written through what the user planted there.
TEST_F(CaBundle, UnderSudoTheBundleIsTheUsersAndNoLinkIsFollowed) {
  TempDir rootOnly;
  std::filesystem::create_directories(rootOnly.file("PUB_CERT"));
  const std::string rootFile = rootOnly.write("root.pem", "root's own\n");
  ASSERT_TRUE(cvtest::giveTo(home.path(), cvtest::kUserUid, cvtest::kUserGid));
  for (auto& [name, value] : cvtest::sudoEnvironment()) setenv(name.c_str(), value.c_str(), 1);
  const std::string certs = home.file(".corvantisCerts");

  // The certificate directory is a link into a directory of root's.
  ASSERT_EQ(symlink(rootOnly.path().c_str(), certs.c_str()), 0);
  EXPECT_EQ(verifyRootCAFile(0), -1);
  EXPECT_FALSE(cvtest::exists(rootOnly.file("PUB_CERT/ca-bundle.crt")));
  ASSERT_EQ(unlink(certs.c_str()), 0);

  // The bundle itself is a link to root's file.
  std::filesystem::create_directories(home.file(".corvantisCerts/PUB_CERT"));
  ASSERT_TRUE(cvtest::giveTreeTo(certs, cvtest::kUserUid, cvtest::kUserGid));
  ASSERT_EQ(symlink(rootFile.c_str(), path.c_str()), 0);
  EXPECT_EQ(verifyRootCAFile(0), -1);
  EXPECT_EQ(readFile(rootFile), "root's own\n");
  (void)verifyRootCAFile(1);  // a reset removes the link itself and makes a bundle of the user's
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(rootFile), "root's own\n");
  EXPECT_EQ(cvtest::ownerOf(rootFile), 0);

  // What is made belongs to the user, and the context loads it.
  std::filesystem::remove_all(certs);
  (void)verifyRootCAFile(0);
  for (const std::string& made : {certs, certs + "/PUB_CERT", path}) EXPECT_EQ(cvtest::ownerOf(made), 1234) << made;
  EXPECT_TRUE(readFile(path).starts_with(builtin));
  SslCtxPtr ctx(sslInit(nullptr));
  EXPECT_NE(ctx, nullptr);
  for (auto& [name, value] : cvtest::sudoEnvironment()) unsetenv(name.c_str());
}

TEST(CaBundleHome, UnsetHomeGivesNoBundle) {
  unsetenv("HOME");
  EXPECT_EQ(caBundlePath(), "");
  EXPECT_EQ(verifyRootCAFile(0), -1);
  testing::internal::CaptureStdout();
  SSL_CTX* ctx = sslInit(nullptr);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(ctx, nullptr);
  SSL_CTX_free(ctx);
}

}  // namespace
