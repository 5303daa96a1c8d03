// What the endpoint-control tests share: a HOME of their own that trusts the test appliance, no
// sudo in the environment, the agent library unloaded and the EPC state reset around each test,
// and a protected session token.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/ossl_ptr.h"
#include "core/base/secret_buffer.h"
#include "core/epc/epc_agent.h"
#include "core/epc/epc_evaluation.h"
#include "core/epc/epc_policy.h"
#include "core/session/session_token.h"
#include "core/epc/epc_report.h"
#include "core/log/cvlog.h"
#include "core/profiles/password_protection.h"
#include "core/session/tls_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_appliance.h"
#include "tests/support/test_pki.h"

namespace epctest {

// The session token the tests log in with, and the cookie that carries it (its Base64 form).
inline constexpr const char* kToken = "token123";
inline constexpr const char* kCookieLine = "Cookie: swap=dG9rZW4xMjM=;\r\n";

inline void resetEpcState() {
  epcUnloadAgentLibrary();
  epc::storePolicy({});
  gEPCNewAgentSupport = 0;
  gEpcLastMsg[0] = '\0';
}

inline std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string requestLine(const cvtest::RecordedRequest& r) { return r.head.substr(0, r.head.find("\r\n")); }

class EpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER"}) unsetenv(name);
    cvtest::trustTestCa();
    resetEpcState();
    token_ = *SessionToken::fromDecoded(kToken);
    ctx_.reset(sslInit(nullptr));
    ASSERT_TRUE(ctx_);
  }
  void TearDown() override {
    resetEpcState();
    if (logging_) {
      cvlogCleanup();
      cvlogSetAllPriorities(CVLOG_INFO);
    }
  }

  // Starts the log under this test's HOME with every category at debug.
  void startLog() {
    cvlogInit();
    cvlogSetAllPriorities(CVLOG_DEBUG);
    logging_ = true;
  }
  // Where cvlogInit put the log: under sudo, the home of the user the client acts for.
  [[nodiscard]] std::string logText() const { return readFile(cvlogPath()); }

  [[nodiscard]] std::string agentDir() const { return home_.path() + "/.quenzor/EPC"; }
  [[nodiscard]] std::vector<std::string> agentCalls() const { return fileLines(agentDir() + "/test-agent-calls"); }
  [[nodiscard]] std::string host() const { return appliance_.destination(); }
  [[nodiscard]] std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const auto& r : appliance_.requests()) lines.push_back(requestLine(r));
    return lines;
  }

  cvtest::HomeDir home_;
  cvtest::TestAppliance appliance_;
  SslCtxPtr ctx_;
  SessionToken token_;
  bool logging_ = false;
};

}  // namespace epctest
