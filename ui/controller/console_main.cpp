// lumivane-console: the interactive console controller. It takes no arguments.

#include "ui/controller/console_controller.hpp"

int main() {
  lumivane::TerminalInput input;
  return lumivane::run_console(input);
}
