#pragma once
// The command line of lumivane-ctl read into a typed command. Reading touches nothing else:
// a refused command line is an InvalidInput whose message says what is wrong.

#include <string>
#include <variant>
#include <vector>

#include "ui/backend/change.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {

inline constexpr int CTL_DEFAULT_PORT = 8767;

// One control as the command line names it: "input 1 gain", "output 2 level", "link inputs".
struct ControlRef {
  ControlGroup group = ControlGroup::input;
  Control field = Control::gain;
  int channel = 0;  // 1 or 2; 0 for a link

  bool operator==(const ControlRef&) const = default;
};

enum class InputMode { mic = 0, line = 1 };

// A value in the units the page shows: dB for gain and level, on/off, mic/line.
using ControlValue = std::variant<double, bool, InputMode>;

struct HelpCommand {
  bool operator==(const HelpCommand&) const = default;
};
struct GetCommand {
  ControlRef control;
  bool operator==(const GetCommand&) const = default;
};
struct SetCommand {
  ControlRef control;
  ControlValue value;
  bool operator==(const SetCommand&) const = default;
};
struct RecallCommand {
  std::string name;
  bool operator==(const RecallCommand&) const = default;
};
struct StateCommand {
  bool operator==(const StateCommand&) const = default;
};
struct ConnectCommand {
  std::string interface_address;
  std::string device_address;
  bool operator==(const ConnectCommand&) const = default;
};
struct DisconnectCommand {
  bool operator==(const DisconnectCommand&) const = default;
};

using CtlAction = std::variant<HelpCommand, GetCommand, SetCommand, RecallCommand, StateCommand,
                               ConnectCommand, DisconnectCommand>;

struct CtlCommand {
  int port = CTL_DEFAULT_PORT;
  bool json = false;
  bool phantom_ok = false;  // a recall or the input link may switch 48V on
  CtlAction action;

  bool operator==(const CtlCommand&) const = default;
};

// No command word at all: the usage is the answer.
class NoCommand : public InvalidInput {
 public:
  using InvalidInput::InvalidInput;
};

// The arguments after the program's name. Options (--port N, --json, --help) may come before
// or among the command words, but a word where a value belongs is always the value, so
// "set output 2 level -6" sets -6 dB. NoCommand without a command, InvalidInput for anything
// else.
CtlCommand parse_ctl_command(const std::vector<std::string>& args);

// The usage text, ending with a line end.
std::string ctl_usage();

}  // namespace lumivane
