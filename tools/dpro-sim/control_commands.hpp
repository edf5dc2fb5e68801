#pragma once
// The simulator's text commands, shared by the control channel and the command line:
// one line in, the reply out ("ok ..." or "error ..."; a listing adds one line per item).

#include <string>

#include "tools/dpro-sim/simulator.hpp"

namespace lumivane::sim {

struct CommandReply {
  std::string text;  // one or more lines, each ending in '\n'
  bool quit = false;
};

CommandReply run_control_command(DeviceSimulator& simulator, const std::string& line);

// The command list, as printed by "help" and written in the README.
extern const char* const CONTROL_HELP;

}  // namespace lumivane::sim
