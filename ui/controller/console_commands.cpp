/*
 * Turns one typed console line into a ConsoleCommand value and carries nothing out itself. The
 * line is split into words, the first word picks the command in any letter case, and helpers read
 * the arguments of the channel and on/off commands. Wrong arguments throw InvalidInput with a text
 * for the user, while an unrecognised first word comes back as a command of kind unknown. The
 * caller thus has two different outcomes to handle.
 */
#include "ui/controller/console_commands.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "ui/common/errors.hpp"
#include "ui/common/text.hpp"
#include "ui/controller/console_words.hpp"

namespace lumivane {

namespace {

// Takes exactly two words, so "rx on now" is refused with the usage text. The count must be tested
// before words[1] is read.
ConsoleCommand on_off_command(CommandKind kind, std::string_view name,
                              const std::vector<std::string_view>& words) {
  if (words.size() != 2) throw InvalidInput(fmt::format("Usage: {} on/off", name));
  // The fields are filled by position, so their order in ConsoleCommand matters here.
  return ConsoleCommand{kind, 0, ChannelFunction::none, 0, parse_on_off(words[1])};
}

// Needs at least three words and ignores those after the third. A function sets either `number` or
// `on`, and the other field keeps its default, so a reader must look at `function` first.
ConsoleCommand input_command(int channel, std::string_view name, const std::vector<std::string_view>& words) {
  if (words.size() < 3) throw InvalidInput(fmt::format("Usage: {} gain/phantom/hpf/mode VALUE", name));
  const std::string function = ascii_lower(words[1]);
  const std::string value = ascii_lower(words[2]);
  ConsoleCommand command{CommandKind::input, channel};
  if (function == "gain") {
    command.function = ChannelFunction::gain;
    // Any whole number is taken for the gain; of the input functions only mode has its range
    // tested here.
    command.number = parse_integer(value);
  } else if (function == "phantom") {
    command.function = ChannelFunction::phantom;
    command.on = parse_on_off(value);
  } else if (function == "hpf") {
    command.function = ChannelFunction::hpf;
    command.on = parse_on_off(value);
  } else if (function == "mode") {
    command.function = ChannelFunction::mode;
    command.number = parse_integer(value);
    if (command.number != 0 && command.number != 1) throw InvalidInput("Mode must be 0 or 1.");
  } else {
    throw InvalidInput("Unknown input function.");
  }
  return command;
}

ConsoleCommand output_command(int channel, std::string_view name, const std::vector<std::string_view>& words) {
  if (words.size() < 3) throw InvalidInput(fmt::format("Usage: {} level/mute VALUE", name));
  const std::string function = ascii_lower(words[1]);
  const std::string value = ascii_lower(words[2]);
  ConsoleCommand command{CommandKind::output, channel};
  if (function == "level") {
    command.function = ChannelFunction::level;
    command.number = parse_integer(value);
    // Both ends are allowed: 0 and 255 pass, -1 and 256 are refused.
    if (command.number < 0 || command.number > 255) throw InvalidInput("Raw output level must be 0..255.");
  } else if (function == "mute") {
    command.function = ChannelFunction::mute;
    command.on = parse_on_off(value);
  } else {
    throw InvalidInput("Unknown output function.");
  }
  return command;
}

}  // namespace

// Printed exactly as written: its blank lines and two-blank indents are part of the text.
const std::string HELP_TEXT = R"(
========================================================================
 COMMANDS
========================================================================

INPUT CHANNEL 1

  i1 gain 0
  i1 gain 3
  ...
  i1 gain 66

  i1 phantom on
  i1 phantom off

  i1 hpf on
  i1 hpf off

  i1 mode 0
  i1 mode 1


INPUT CHANNEL 2

  i2 gain 0
  i2 gain 3
  ...
  i2 gain 66

  i2 phantom on
  i2 phantom off

  i2 hpf on
  i2 hpf off

  i2 mode 0
  i2 mode 1


INPUT LINK

Enabling a link copies channel 1 to channel 2. While linked, edits to either
channel apply to both (including phantom power for linked inputs).
Disabling a link leaves the current channel values unchanged.

  ilink on
  ilink off


OUTPUT 1 / OUTPUT 2

Output level is RAW for now because exact dB mapping still needs
to be decoded.

  o1 level 0
  o1 level 230
  o1 level 255

  o2 level 0
  o2 level 230
  o2 level 255

Mute:

  o1 mute on
  o1 mute off

  o2 mute on
  o2 mute off


OUTPUT LINK

  olink on
  olink off


MONITOR

  rx on
  rx off


CONNECTION

  reconnect
  network
  status


OTHER

  help
  quit

========================================================================

)";

// Letter case does not matter, so "ON" and "Yes" both count as on. Any other word throws instead
// of falling back to off, so a typing error never switches something by accident.
bool parse_on_off(std::string_view value) {
  const std::string word = ascii_lower(value);
  if (word == "on" || word == "1" || word == "true" || word == "yes") return true;
  if (word == "off" || word == "0" || word == "false" || word == "no") return false;
  throw InvalidInput("Expected on/off.");
}

std::int64_t parse_integer(std::string_view text) {
  if (const std::optional<std::int64_t> number = parse_decimal(text)) return *number;
  // An empty result from parse_decimal becomes an error that quotes the text. For values of
  // channel commands that text is already in lower case.
  throw InvalidInput(fmt::format("'{}' is not a whole number.", text));
}

ConsoleCommand parse_command(std::string_view line) {
  const std::vector<std::string_view> words = split_words(line);
  // A blank line is no error: it gives a default-constructed command.
  if (words.empty()) return {};
  const std::string name = ascii_lower(words[0]);
  // Commands without arguments ignore further words, so "quit now" still quits.
  if (name == "quit" || name == "exit" || name == "q") return {CommandKind::quit};
  if (name == "help") return {CommandKind::help};
  if (name == "status") return {CommandKind::status};
  if (name == "rx") return on_off_command(CommandKind::rx_monitor, name, words);
  // The comparison has fixed the name to two characters, so the digit gives the channel number:
  // for "i2", '2' - '0' is 2.
  if (name == "i1" || name == "i2") return input_command(name[1] - '0', name, words);
  if (name == "ilink") return on_off_command(CommandKind::input_link, name, words);
  if (name == "o1" || name == "o2") return output_command(name[1] - '0', name, words);
  if (name == "olink") return on_off_command(CommandKind::output_link, name, words);
  if (name == "reconnect") return {CommandKind::reconnect};
  if (name == "network") return {CommandKind::network};
  return {CommandKind::unknown};
}

}  // namespace lumivane
