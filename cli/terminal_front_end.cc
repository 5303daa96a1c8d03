#include "cli/terminal_front_end.h"

#include "cli/terminal_prompts.h"

// The terminal offers only "trust this time" or "do not trust"; permanent trust is the GUI's.
int TerminalFrontEnd::confirmCertificate(const CertInfo& info, const char* warning) {
  return confirmServerCertificate(&info, warning) ? 1 : 0;
}

void TerminalFrontEnd::openRemediationPage(const char* server) { ::openRemediationPage(server); }
