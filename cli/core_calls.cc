#include "cli/core_calls.h"

#include <cstdio>
#include <cstdlib>

#include "core/client/disconnect.h"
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

int launchClient(const char*, const SecretBuffer&, const char*, const char*, char*, size_t) {
  notBuilt("connecting");
}

void interfaceUp(int, char**) { notBuilt("the link-up hook"); }
void interfaceDown() { notBuilt("the link-down hook"); }
int installHelper() { notBuilt("the install helper"); }
void uninstall() { notBuilt("the uninstaller"); }
void dnsHelper() { notBuilt("the DNS helper"); }
int diagnosticReport(const char* path) { return generate_tsr(kCvProductVersion, path); }

int exitHandling() { return onCvExit(); }

}  // namespace cli
