#include "cli/client_main.h"
#include "cli/terminal_front_end.h"
#include "core/base/front_end.h"
#include "core/log/connection_display.h"

int main(int argc, char** argv) {
  static TerminalFrontEnd terminal;
  setFrontEnd(&terminal);
  setConnectedMessage(kCliConnectedMessage);
  return corvantisMain(argc, argv);
}
