#include "cli/client_main.h"
#include "cli/terminal_front_end.h"
#include "core/base/front_end.h"

int main(int argc, char** argv) {
  static TerminalFrontEnd terminal;
  setFrontEnd(&terminal);
  return corvantisMain(argc, argv);
}
