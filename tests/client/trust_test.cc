// The corvantis program against appliances it must neither trust blindly nor wait for forever: its
// time-out option, the certificate question and the option that trusts one certificate for a run.
// The stand-in pppd sits at /usr/sbin/pppd in this test's namespace (the program checks pppd before
// it connects); no run here gets as far as starting it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/hook_chain.h"
#include "tests/support/openssl_server.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace {

using cvtest::CertKind;
using cvtest::Exchange;
using namespace std::chrono_literals;

constexpr const char* kQuestion = "Do you want to proceed? (Y:Yes, N:No, V:View Certificate)";
constexpr const char* kNoResponse = "no response from remote site for authentication request\n";
constexpr const char* kLoginLine = "POST /cgi-bin/userLogin HTTP/1.0";

// The certificate's SHA-256 as the question shows it ("AB:CD:...") and as the option takes it
// (lower-case digits), computed here from its DER encoding.
struct Sha256Forms {
  std::string shown, option;
};
Sha256Forms sha256Of(CertKind kind) {
  const X509* cert = cvtest::TestPki::instance().cert(kind).cert.get();
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  unsigned char md[32];
  EVP_Digest(der, length, md, nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  Sha256Forms out;
  for (unsigned char byte : md) {
    char text[4];
    snprintf(text, sizeof text, out.shown.empty() ? "%02X" : ":%02X", byte);
    out.shown += text;
    snprintf(text, sizeof text, "%02x", byte);
    out.option += text;
  }
  return out;
}

class TrustAndTimeOut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isolated()) GTEST_SKIP() << "needs the private namespaces of isolate.sh";
    chain_ = std::make_unique<HookChain>(CV_FAKE_PPPD);
    ASSERT_TRUE(chain_->ok()) << chain_->problem();
  }

  RunResult run(const std::vector<std::string>& options, const std::string& server, std::string input = {}) const {
    RunOptions o;
    o.env = {{"HOME", home_.path()}, {"CVLOGPRIORITY", std::nullopt}, {"SUDO_UID", std::nullopt},
             {"SUDO_GID", std::nullopt}};
    o.stdinData = std::move(input);
    o.timeout = 60s;
    std::vector<std::string> args = {"-u", "alice", "-p", "secret", "-d", "LocalDomain"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(server);
    RunResult r = runBinary(CV_CLI_BINARY, args, o);
    EXPECT_FALSE(r.timedOut) << r.out << r.err;
    return r;
  }

  // The request line of each connection the appliance got ("" for one that sent nothing).
  static std::vector<std::string> requestLines(const cvtest::TestAppliance& appliance) {
    std::vector<std::string> lines;
    for (const cvtest::RecordedRequest& r : appliance.requests())
      lines.push_back(r.head.substr(0, r.head.find("\r\n")));
    return lines;
  }

  cvtest::HomeDir home_;
  std::unique_ptr<HookChain> chain_;
};

// -t bounds every exchange of the run: a server that completes the TLS 1.3 handshake and never
// answers, and one that takes the connection and never speaks TLS, end the login and the logout
// within it, each with the no-response message.
TEST_F(TrustAndTimeOut, TimeOutOptionBoundsTheLoginAndTheLogout) {
  cvtest::trustTestCa();
  cvtest::OpensslServer silentTls(cvtest::TestPki::instance().cert(CertKind::Localhost), {"-tls1_3"});
  ASSERT_TRUE(silentTls.ready()) << silentTls.output();
  std::string silentTcp;
  UniqueFd listener = cvtest::silentListener(&silentTcp);
  ASSERT_TRUE(listener);

  struct Case {
    const char* name;
    std::string server;
    const char* failure;
  };
  const Case kCases[] = {
      {"silent TLS 1.3 server", "localhost:" + std::to_string(silentTls.port()),
       "Logging in...\n" "no response from remote site for authentication request\n\n"
       "Authentication failure: Authentication failed.\n"},
      {"silent TCP server", silentTcp,
       "no response from remote site for authentication request\n\n"
       "Authentication failure: Connection failed. Check log for details.\nCorvantis connection failed.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run({"-t", "2"}, c.server);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(c.failure), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("SSL VPN logging out...\n") + kNoResponse), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Logout command failed\n"), std::string::npos) << r.out;
    // Two bounded exchanges of 2 s, not the 30 s default.
    EXPECT_LT(took, 15s);
  }
}

// A certificate the user did not accept: the refusal shows its SHA-256 fingerprint and the option
// that trusts it; that option makes the next run go on without a question, and only for that very
// certificate.
TEST_F(TrustAndTimeOut, RefusedCertificateNamesTheOptionThatTrustsExactlyIt) {
  cvtest::TestAppliance appliance(CertKind::SelfSigned);
  const Sha256Forms selfSigned = sha256Of(CertKind::SelfSigned);

  // Enter alone at the question: no.
  RunResult r = run({}, appliance.destination(), "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("SHA-256 fingerprint: " + selfSigned.shown + "\n" + kQuestion), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("You choose to not trust server's certificate.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    --trust-sha256=" + selfSigned.option + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SSL VPN logging out"), std::string::npos) << "no logout to a refused appliance";
  ASSERT_TRUE(appliance.waitForRequests(1));
  EXPECT_EQ(requestLines(appliance), std::vector<std::string>{""}) << "the password went out";

  // The option as shown: the login goes out without a question.
  appliance.add(Exchange::reply(200, "OK", {"X-ZN-message: Bad password"}));
  r = run({"--trust-sha256=" + selfSigned.option}, appliance.destination());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.find(kQuestion), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Authentication failure: Bad password\n"), std::string::npos) << r.out;
  ASSERT_TRUE(appliance.waitForRequests(2));
  EXPECT_EQ(requestLines(appliance).at(1), kLoginLine);

  // Another certificate's fingerprint trusts nothing here; end of input at the question is no.
  const size_t before = appliance.requests().size();
  r = run({"--trust-sha256=" + sha256Of(CertKind::Localhost).shown}, appliance.destination());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(kQuestion), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("You choose to not trust server's certificate.\n"), std::string::npos) << r.out;
  ASSERT_TRUE(appliance.waitForRequests(before + 1));
  EXPECT_EQ(requestLines(appliance).back(), "");
}

TEST_F(TrustAndTimeOut, AlwaysTrustWarnsAndAsksNothing) {
  cvtest::TestAppliance appliance(CertKind::SelfSigned);
  appliance.add(Exchange::reply(200, "OK", {"X-ZN-message: Bad password"}));
  RunResult r = run({"--always-trust"}, appliance.destination());
  EXPECT_NE(r.out.find("WARNING: --always-trust is set: the server's certificate is not checked at all."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(kQuestion), std::string::npos) << r.out;
  ASSERT_TRUE(appliance.waitForRequests(1));
  EXPECT_EQ(requestLines(appliance).at(0), kLoginLine);
}

}  // namespace
