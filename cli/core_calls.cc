#include "cli/core_calls.h"

#include <cstdio>
#include <cstdlib>

#include "core/client/connection_driver.h"
#include "core/client/disconnect.h"
#include "core/base/secret_buffer.h"
#include "core/client/startup.h"
#include "core/log/cvlog.h"
#include "core/log/tech_report.h"

namespace {

void reportNotBuilt(const char* what) {
  fprintf(stderr, "corvantis: %s is not built yet\n", what);
  fflush(stderr);
  CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s is not built yet", what);
}

[[noreturn]] void notBuilt(const char* what) {
  reportNotBuilt(what);
  exit(1);
}

}  // namespace

namespace cli {

int launchClient(const char* user, const SecretBuffer& encryptedPassword, const char* domain, const char* server,
                 char* messageBuffer, size_t messageSize) {
  // The command line always logs in with user name and password: no session id.
  return launchCorvantisClient(user, encryptedPassword.data(), encryptedPassword.size(), domain, server, nullptr,
                               messageBuffer, messageSize);
}

void interfaceUp(int, char**) { notBuilt("the link-up hook"); }
void interfaceDown() { notBuilt("the link-down hook"); }
int installHelper() { notBuilt("the install helper"); }
void uninstall() { notBuilt("the uninstaller"); }
void dnsHelper() { notBuilt("the DNS helper"); }
int diagnosticReport(const char* path) { return generate_tsr(kCvProductVersion, path); }

int exitHandling() { return onCvExit(); }

}  // namespace cli
