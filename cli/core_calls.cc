#include "cli/core_calls.h"

#include <cstdio>
#include <cstdlib>

#include "core/client/connection_driver.h"
#include "core/client/disconnect.h"
#include "core/base/secret_buffer.h"
#include "core/client/startup.h"
#include "core/log/cvlog.h"
#include "core/log/tech_report.h"
#include "core/netconf/dns.h"
#include "core/netconf/hooks.h"
#include "core/netconf/resolved_dns.h"
#include "install/installer.h"

namespace cli {

int launchClient(const char* user, const SecretBuffer& encryptedPassword, const char* domain, const char* server,
                 char* messageBuffer, size_t messageSize) {
  // The command line always logs in with user name and password: no session id.
  return launchCorvantisClient(user, encryptedPassword.data(), encryptedPassword.size(), domain, server, nullptr,
                               messageBuffer, messageSize);
}

void interfaceUp(int argc, char** argv) { ppp_interface_up(argc, argv); }
void interfaceDown() { ppp_interface_down(); }
int installHelper() { return ::installHelper(); }
void uninstall() { uninstallCorvantis(); }

void dnsHelper() {
  load_dns_settings_from_env();
  if (reapplyResolvedDns()) return;
  // Applying saves the current file first; restoring before keeps that the host's own.
  cleanup_dns();
  setup_dns();
}
int diagnosticReport(const char* path) { return generate_tsr(kCvProductVersion, path); }

int exitHandling() { return onCvExit(); }

}  // namespace cli
