/*
 * Reads the arguments in two stages. parse_ctl_command sorts them into options, applied at once,
 * and command words; action_of then turns the words into one action. The index `at` moves along
 * the words as they are read, and no_more refuses what is left over. Whether a token with a
 * leading minus is an option depends on the words collected before it, so tokens have to be taken
 * from left to right.
 */
#include "ui/ctl/ctl_command.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using Words = std::vector<std::string>;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// True for "-6" and "-.5", false for a lone "-" and for "-h". It looks only at the second
// character, so "-6x" counts as well and is left for the value parser to refuse.
bool is_negative_number(std::string_view token) {
  return token.size() > 1 && token[0] == '-' &&
         (std::isdigit(static_cast<unsigned char>(token[1])) || token[1] == '.');
}

// Whether the next word is a value, which may begin with a minus like an option.
bool value_comes_next(const Words& words) {
  if (words.empty()) return false;
  const std::string& command = words.front();
  // The count is of the words that precede the value: "set link inputs" is three, "set output 2
  // level" is four. With those four collected, "-6" or even "--json" is taken as the value.
  if (command == "set") return words.size() == (words.size() >= 2 && words[1] == "link" ? 3u : 4u);
  // Lets a preset's name begin with a dash: in "recall --json" the name is "--json".
  if (command == "recall") return words.size() == 1;
  if (command == "connect") return words.size() == 1 || words.size() == 2;
  return false;
}

int port_value(std::string_view text) {
  // The limit of five digits keeps atoi within int. Text that fails the test becomes port 0, so
  // the range check below refuses it with the same message; signs and spaces fail here too.
  const bool digits =
      !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
  const int port = digits ? std::atoi(std::string(text).c_str()) : 0;
  if (port < 1 || port > 65535)
    throw InvalidInput("--port must be a port number from 1 to 65535: " + std::string(text));
  return port;
}

std::string_view field_list(ControlGroup group) {
  return group == ControlGroup::input ? "gain, phantom, hpf, pad, mode" : "level, mute";
}

// The control named from words[at]; `at` moves past its words.
ControlRef control_at(const Words& words, std::size_t& at) {
  // `at` is checked before every read, so a command line that breaks off gets a message naming the
  // missing word.
  if (at >= words.size())
    throw InvalidInput("name a control: input 1|2 FIELD, output 1|2 FIELD or link inputs|outputs");
  const std::string& head = words[at++];
  ControlRef ref;
  if (head == "link") {
    if (at >= words.size()) throw InvalidInput("name the link: link inputs or link outputs");
    const std::string& which = words[at++];
    if (which == "inputs" || which == "input") {
      ref.group = ControlGroup::input;
    } else if (which == "outputs" || which == "output") {
      ref.group = ControlGroup::output;
    } else {
      throw InvalidInput("unknown link: " + which + " (inputs or outputs)");
    }
    // The channel keeps its default of 0, which is how a link is told from a channel's control.
    ref.field = Control::link;
    return ref;
  }
  if (head == "input") {
    ref.group = ControlGroup::input;
  } else if (head == "output") {
    ref.group = ControlGroup::output;
  } else {
    throw InvalidInput("unknown control: " + head + " (input, output or link)");
  }
  if (at >= words.size()) throw InvalidInput("name the channel: " + head + " 1 or " + head + " 2");
  const std::string& channel = words[at++];
  if (channel != "1" && channel != "2") throw InvalidInput("channel must be 1 or 2: " + channel);
  ref.channel = channel[0] - '0';
  if (at >= words.size())
    throw InvalidInput("name the " + head + "'s control: " + std::string(field_list(ref.group)));
  const std::string& field = words[at++];
  for (Control c : {Control::gain, Control::phantom, Control::hpf, Control::pad, Control::mode,
                    Control::level, Control::mute}) {
    // The second condition compares two booleans: level and mute need the output group, the other
    // fields the input group. "input 1 level" gives true against false, finds no match and ends in
    // the error that lists the input's fields.
    if (name_of(c) == field &&
        (c == Control::level || c == Control::mute) == (ref.group == ControlGroup::output)) {
      ref.field = c;
      return ref;
    }
  }
  throw InvalidInput("unknown " + head + " control: " + field + " (" + std::string(field_list(ref.group)) +
                     ")");
}

// A decimal number in dB: "24", "-6", "-6.5", with "dB" after it or not.
double decibels(std::string_view text) {
  std::string_view number = text;
  // "18dB" becomes "18". A bare "db" is too short to be cut and is refused as not a number.
  if (number.size() > 2 && lower(number.substr(number.size() - 2)) == "db") number.remove_suffix(2);
  std::string_view digits = number.substr(!number.empty() && number[0] == '-' ? 1 : 0);
  const auto point = digits.find('.');
  // Without a point, find returns npos and the substr takes all the digits; the fraction then
  // counts as "0" so that it passes the same test. "-6.5" splits into "6" and "5", while ".5" and
  // "6." each leave a part empty and are refused.
  const std::string_view whole = digits.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view("0") : digits.substr(point + 1);
  auto all_digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(whole) || !all_digits(fraction) || whole.size() > 12) {
    throw InvalidInput("expected a number in dB, such as 24 or -6.5: " + std::string(text));
  }
  // The checks above have ruled out forms that strtod would also take, such as exponents, "inf" or
  // a leading plus. The sign is still in `number`, so "-6.5" comes out negative.
  return std::strtod(std::string(number).c_str(), nullptr);
}

// The field decides how the text is read, so the control has to be known first. Words are compared
// in lower case, so "ON" and "Mic" work. Ranges and steps are not checked here; change_for looks
// at those.
ControlValue value_for(Control field, std::string_view text) {
  const std::string word = lower(text);
  switch (field) {
    case Control::gain:
    case Control::level:
      return decibels(text);
    case Control::mode:
      if (word == "mic") return InputMode::mic;
      if (word == "line") return InputMode::line;
      throw InvalidInput("expected mic or line: " + std::string(text));
    default:
      if (word == "on") return true;
      if (word == "off") return false;
      throw InvalidInput("expected on or off: " + std::string(text));
  }
}

void no_more(const Words& words, std::size_t at) {
  if (at < words.size()) throw InvalidInput("unexpected word: " + words[at]);
}

CtlAction action_of(const Words& words) {
  // NoCommand derives from InvalidInput, so a handler for it has to stand before one for
  // InvalidInput.
  if (words.empty()) throw NoCommand("name a command: get, set, recall, state, connect or disconnect");
  const std::string& command = words.front();
  std::size_t at = 1;
  if (command == "help") {
    no_more(words, at);
    return HelpCommand{};
  }
  if (command == "get") {
    GetCommand get{control_at(words, at)};
    no_more(words, at);
    return get;
  }
  if (command == "set") {
    // The false only fills the member until the value is read below.
    SetCommand set{control_at(words, at), false};
    if (at >= words.size()) throw InvalidInput("give the value to set");
    set.value = value_for(set.control.field, words[at++]);
    const bool number = set.control.field == Control::gain || set.control.field == Control::level;
    // "18 dB", as get prints it, is a value too.
    if (number && at < words.size() && lower(words[at]) == "db") ++at;
    no_more(words, at);
    return set;
  }
  if (command == "recall") {
    // An empty argument, such as "" in a shell, is refused like a missing name.
    if (at >= words.size() || words[at].empty()) throw InvalidInput("name the preset to recall");
    RecallCommand recall{words[at++]};
    no_more(words, at);
    return recall;
  }
  if (command == "state") {
    no_more(words, at);
    return StateCommand{};
  }
  if (command == "connect") {
    if (words.size() < 3)
      throw InvalidInput("give the interface's address and the device's: connect 169.254.1.2 169.254.3.4");
    ConnectCommand connect{words[1], words[2]};
    // This branch indexes the words directly and leaves `at` at 1, hence the fixed 3.
    no_more(words, 3);
    return connect;
  }
  if (command == "disconnect") {
    no_more(words, at);
    return DisconnectCommand{};
  }
  throw InvalidInput("unknown command: " + command);
}

}  // namespace

CtlCommand parse_ctl_command(const std::vector<std::string>& args) {
  CtlCommand command;
  Words words;
  bool options_end = false;
  bool help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    // A lone "-" is a word, not an option.
    const bool looks_like_option = token.size() > 1 && token[0] == '-' && !is_negative_number(token);
    // The value test stands before the option names, so "--" where a value belongs is that value
    // and does not end the options. After a real "--", each token is a word.
    if (options_end || value_comes_next(words) || !looks_like_option) {
      words.push_back(token);
    } else if (token == "--") {
      options_end = true;
    } else if (token == "--json") {
      command.json = true;
    } else if (token == "--phantom-ok") {
      command.phantom_ok = true;
    } else if (token == "--help" || token == "-h") {
      help = true;
    } else if (token == "--port") {
      if (i + 1 >= args.size()) throw InvalidInput("--port needs a port number");
      // Steps over the number so that the loop does not take it for a command word. If --port is
      // given twice, the later one counts.
      command.port = port_value(args[++i]);
    } else if (token.starts_with("--port=")) {
      command.port = port_value(std::string_view(token).substr(7));
    } else {
      throw InvalidInput("unknown option: " + token);
    }
  }
  // A help option wins over the words, which are then not read, so "set --help" shows help instead
  // of complaining of a missing control. An unknown option still throws in the loop above.
  command.action = help ? CtlAction(HelpCommand{}) : action_of(words);
  return command;
}

// The port and the ranges are written out in the text, so a change to CTL_DEFAULT_PORT or to the
// limits in change_for has to be made here too.
std::string ctl_usage() {
  return "Change and read a DPRO through a running Lumivane from scripts.\n"
         "Usage: lumivane-ctl [--port N] [--json] COMMAND\n"
         "\n"
         "Commands:\n"
         "  get CONTROL                 print the confirmed value, such as 18 dB\n"
         "  set CONTROL VALUE           change it and wait for the device's confirmation\n"
         "  recall NAME                 recall a saved preset\n"
         "  state                       every value and the connection\n"
         "  connect INTERFACE_ADDRESS DEVICE_ADDRESS\n"
         "  disconnect\n"
         "\n"
         "Controls and values:\n"
         "  input 1|2 gain VALUE        dB, 0 to 66 in steps of 3\n"
         "  input 1|2 phantom|hpf|pad   on or off\n"
         "  input 1|2 mode              mic or line\n"
         "  output 1|2 level VALUE      dB, -127.5 to 0 in steps of 0.5\n"
         "  output 1|2 mute             on or off\n"
         "  link inputs|outputs         on or off\n"
         "\n"
         "Options:\n"
         "  --port N      the port Lumivane serves its page on (default 8767)\n"
         "  --json        print the answer as JSON\n"
         "  --phantom-ok  let a recall or linking the inputs switch 48V on\n"
         "  -h, --help    this text\n"
         "\n"
         "Exit status: 0 done and confirmed, 1 refused or failed, 2 usage, 3 no Lumivane answering.\n";
}

}  // namespace lumivane
