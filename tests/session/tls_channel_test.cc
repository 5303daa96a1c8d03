#include "core/session/tls_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/cancel.h"
#include "core/client/file_utils.h"
#include "core/base/ossl_ptr.h"
#include "core/session/ciphers.h"
#include "tests/support/local_users.h"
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

// A peer that takes the connection but never answers the ClientHello holds the handshake for good;
// a cancel request from another thread (the GUI's disconnect) ends it at once, without a retry.
TEST_F(TlsChannel, CancelFromAnotherThreadEndsAHandshakeThatGetsNoAnswer) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);  // the kernel completes the TCP handshake; nobody speaks TLS
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string destination = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  connectionCancel().reset();
  std::atomic<std::chrono::steady_clock::time_point> asked{};
  std::thread gui([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asked = std::chrono::steady_clock::now();
    connectionCancel().request();
  });
  testing::internal::CaptureStdout();
  SslConnPtr conn(get_ssl_conn(ctx.get(), destination.c_str()));
  const auto returned = std::chrono::steady_clock::now();
  const std::string out = testing::internal::GetCapturedStdout();
  gui.join();
  connectionCancel().reset();
  EXPECT_FALSE(conn);
  EXPECT_LT(returned - asked.load(), std::chrono::seconds(1));
  EXPECT_EQ(out, "") << "a cancelled handshake is neither an error to show nor one to retry";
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
  long rc = verifyRootCAFile(0);
  std::string content = readFile(path);
  ASSERT_GE(content.size(), builtin.size());
  EXPECT_EQ(content.substr(0, builtin.size()), builtin);
  if (fileExists(kSystemCaBundle)) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(content.substr(builtin.size()), readFile(kSystemCaBundle));
  } else {
    EXPECT_NE(rc, 0);  // the shell status of appending the missing system bundle
    EXPECT_EQ(content, builtin);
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
