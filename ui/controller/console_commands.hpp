#pragma once
// The console's command language: a typed line becomes a ConsoleCommand, or an
// InvalidInput carrying the message the user sees. No input or output here.

#include <cstdint>
#include <string>
#include <string_view>

namespace lumivane {

// Printed at the start of the command loop and by "help".
extern const std::string HELP_TEXT;

enum class CommandKind {
  empty,  // a blank line: nothing happens
  quit,
  help,
  status,
  rx_monitor,
  input,
  input_link,
  output,
  output_link,
  reconnect,
  network,
  unknown,
};

enum class ChannelFunction { none, gain, phantom, hpf, mode, level, mute };

struct ConsoleCommand {
  CommandKind kind = CommandKind::empty;
  int channel = 0;  // 1 or 2 for input and output commands
  ChannelFunction function = ChannelFunction::none;
  std::int64_t number = 0;  // gain in dB, mode, raw level
  bool on = false;          // switches, links, rx monitor

  bool operator==(const ConsoleCommand&) const = default;
};

// Fails with InvalidInput carrying the line the user is shown (a usage line for a short
// command). The gain's range is left to the device, which checks it itself.
ConsoleCommand parse_command(std::string_view line);

// "on", "1", "true", "yes" / "off", "0", "false", "no" in any letter case; otherwise
// InvalidInput "Expected on/off.".
bool parse_on_off(std::string_view value);

// A decimal integer, or InvalidInput "'{text}' is not a whole number.".
std::int64_t parse_integer(std::string_view text);

}  // namespace lumivane
