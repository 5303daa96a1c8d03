#include "cli/client_main.h"
#include "cli/terminal_front_end.h"
#include "core/base/core_dumps.h"
#include "core/base/front_end.h"

int main(int argc, char** argv) {
  // Before anything else: the password may already be on the command line, and the prompts, the
  // login and the tunnel add more secrets to this process's memory.
  (void)keepSecretsOutOfCoreDumps();
  static TerminalFrontEnd terminal;
  setFrontEnd(&terminal);
  return corvantisMain(argc, argv);
}
