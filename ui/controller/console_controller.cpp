/*
 * Carries a console session from the title to the last line: run_console picks a host interface,
 * then a device address, then connects, and each step needs the result of the one before. The
 * interface's IPv4 address serves both the device search and the local end of the connection.
 * Errors caught before the command loop end the run with status 1, while those of a single command
 * are printed and the loop reads on.
 */
#include "ui/controller/console_controller.hpp"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "ui/common/errors.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/common/signal_pipe.hpp"
#include "ui/common/text.hpp"
#include "ui/controller/console_words.hpp"

namespace lumivane {

namespace {

// The parentheses matter: with braces, 72 and '=' would be taken as two characters instead of a
// count and a fill.
const std::string EQUALS_RULE(72, '=');
const std::string DASH_RULE(72, '-');

std::string on_off(bool on) {
  return on ? "ON" : "OFF";
}

// The answer to a numbered menu: 1 to count, or nothing.
std::optional<std::size_t> menu_choice(std::string_view answer, std::size_t count) {
  // parse_decimal refuses blanks, hence the trim. With a count of 3, " 2 " gives 2, while "0", "4"
  // and "two" give nothing.
  const std::optional<std::int64_t> number = parse_decimal(trim(answer));
  // The signed test comes first, so the cast sees only positive numbers.
  if (!number || *number < 1 || static_cast<std::uint64_t>(*number) > count) return std::nullopt;
  return static_cast<std::size_t>(*number);
}

// A prompt before the command loop needs an answer: no answer ends the program.
std::string required_answer(LineSource& input, std::string_view prompt) {
  InputLine answer = input.read_line(prompt);
  if (answer.kind == InputLine::Kind::interrupted) end_by_signal(SIGINT);
  // Thrown rather than returned as empty text, because an empty answer has its own meaning at the
  // manual address prompt: cancel.
  if (answer.kind == InputLine::Kind::end_of_input) throw EndOfInput();
  return std::move(answer.text);
}

}  // namespace

void print_header() {
  print_lines({"", EQUALS_RULE, fmt::format(" {}", CONSOLE_TITLE), EQUALS_RULE, ""});
}

NetworkInterface select_interface(LineSource& input, const InterfaceLister& list) {
  // Listed once, so a number keeps meaning the same interface however often the question is
  // repeated.
  const std::vector<NetworkInterface> interfaces = list();
  if (interfaces.empty()) throw Failure("No usable IPv4 interfaces found.");
  print_lines({"AVAILABLE NETWORK INTERFACES", DASH_RULE});
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const NetworkInterface& entry = interfaces[i];
    // 15 is the length of the longest dotted IPv4 address. A name over 10 characters shifts its
    // row but is not cut.
    print_line(fmt::format("[{}] {:<10} {:<15} {}", i + 1, entry.name, entry.ip, entry.mac));
  }
  print_line("");
  for (;;) {
    const std::string answer = required_answer(input, "Select interface: ");
    if (const std::optional<std::size_t> choice = menu_choice(answer, interfaces.size())) {
      const NetworkInterface& chosen = interfaces[*choice - 1];
      print_lines({"", "Selected interface : " + chosen.name, "Local IPv4         : " + chosen.ip,
                   "MAC                : " + chosen.mac, ""});
      return chosen;
    }
    print_line("Invalid interface selection.");
  }
}

std::optional<std::string> select_device(const std::string& local_ip, LineSource& input,
                                         const Prober& probe) {
  const std::vector<std::string> candidates = discover_dpro(local_ip, input, probe);
  if (candidates.empty()) {
    print_lines({"", "No DPRO automatically discovered.", ""});
    const std::string typed(
        trim(required_answer(input, "Enter DPRO IP manually, or press Enter to cancel: ")));
    if (typed.empty()) return std::nullopt;
    // The address is not checked here; it goes on as typed, less the blanks around it.
    return typed;
  }
  if (candidates.size() == 1) {
    print_lines({"", fmt::format("Using DPRO: {}:{}", candidates.front(), DPRO_PORT)});
    return candidates.front();
  }
  print_lines({"", "MULTIPLE DEVICES FOUND", DASH_RULE});
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    print_line(fmt::format("[{}] {}:{}", i + 1, candidates[i], DPRO_PORT));
  }
  for (;;) {
    const std::string answer = required_answer(input, "Select DPRO: ");
    if (const std::optional<std::size_t> choice = menu_choice(answer, candidates.size())) {
      return candidates[*choice - 1];
    }
    print_line("Invalid selection.");
  }
}

void show_status(const NetworkInterface& interface, DPRODevice& device) {
  // Without a connection the link query would throw and no status would appear. If the query
  // itself fails, its error leaves here before the block below is printed.
  if (device.running()) {
    const auto [inputs, outputs] = device.refresh_links();
    print_line(fmt::format("Input link: {} | Output link: {}", on_off(inputs), on_off(outputs)));
  }
  print_lines({
      "",
      EQUALS_RULE,
      " STATUS",
      EQUALS_RULE,
      "Interface       : " + interface.name,
      "Local IP        : " + device.local_ip(),
      "DPRO IP         : " + device.device_ip(),
      fmt::format("DPRO Port       : {}", DPRO_PORT),
      fmt::format("Connected       : {}", device.running() ? "YES" : "NO"),
      "RX monitor      : " + on_off(device.rx_monitor),
      EQUALS_RULE,
      "",
  });
}

void execute_command(const ConsoleCommand& command, const NetworkInterface& interface, DPRODevice& device) {
  switch (command.kind) {
    case CommandKind::empty:
    case CommandKind::quit:
      return;
    case CommandKind::help:
      print_text(HELP_TEXT);
      return;
    case CommandKind::status:
      show_status(interface, device);
      return;
    case CommandKind::rx_monitor:
      // The receive thread looks at this flag for every chunk, so the change needs no reconnect.
      device.rx_monitor = command.on;
      print_line("RX monitor " + on_off(command.on));
      return;
    case CommandKind::input:
      // Every case returns and the default throws, so control cannot fall through into input_link.
      switch (command.function) {
        case ChannelFunction::gain:
          // The setter returns only after the device has confirmed the value and a readback
          // agrees. With the input link on, it then writes the other channel too: 3 - 1 = 2 for
          // channel 1.
          device.set_input_gain(command.channel, command.number);
          return;
        case ChannelFunction::phantom:
          device.set_phantom(command.channel, command.on);
          return;
        case ChannelFunction::hpf:
          device.set_hpf(command.channel, command.on);
          return;
        case ChannelFunction::mode:
          device.set_mic_line(command.channel, command.number);
          return;
        default:
          throw InvalidInput("Unknown input function.");
      }
    case CommandKind::input_link:
      // Switching on first copies mode, HPF, PAD, phantom and gain from channel 1 over those of
      // channel 2.
      device.set_input_link(command.on);
      return;
    case CommandKind::output:
      switch (command.function) {
        case ChannelFunction::level:
          device.set_output_raw(command.channel, command.number);
          return;
        case ChannelFunction::mute:
          device.set_output_mute(command.channel, command.on);
          return;
        default:
          throw InvalidInput("Unknown output function.");
      }
    case CommandKind::output_link:
      device.set_output_link(command.on);
      return;
    case CommandKind::reconnect:
      // connect() drops the current connection itself. If it then fails, the device stays
      // disconnected, but the loop goes on and the command can be repeated.
      device.connect();
      return;
    case CommandKind::network:
      print_lines({"", "Restart the application to select another network interface.", ""});
      return;
    case CommandKind::unknown:
      print_line("Unknown command. Type 'help'.");
      return;
  }
}

void command_loop(const NetworkInterface& interface, DPRODevice& device, LineSource& input) {
  print_text(HELP_TEXT);
  for (;;) {
    InputLine line;
    {
      // The inner braces confine the catching to the read; a longer life would keep Ctrl+C from
      // ending a command under way.
      const SignalPipe catching_ctrl_c({SIGINT}, SignalScope::block);
      line = input.read_line("> ");
    }
    // Ctrl+C that came just after the line still belongs to the prompt.
    if (line.kind != InputLine::Kind::line || SignalPipe::pending()) {
      SignalPipe::drain();
      print_line("");
      break;
    }
    try {
      const ConsoleCommand command = parse_command(line.text);
      // Tested here because execute_command just returns for quit and has no way to end the loop.
      if (command.kind == CommandKind::quit) break;
      execute_command(command, interface, device);
    } catch (const std::exception& error) {
      print_line(fmt::format("ERROR: {}", message_of(error)));
    }
  }
  // The link states are forgotten along with the connection.
  device.disconnect();
}

int run_console(LineSource& input) {
  print_header();
  NetworkInterface interface;
  try {
    interface = select_interface(input);
  } catch (const std::exception& error) {
    print_line(fmt::format("NETWORK ERROR: {}", message_of(error)));
    return 1;
  }

  std::optional<std::string> address;
  try {
    address = select_device(interface.ip, input);
  } catch (const EndOfInput&) {
    return 1;
  } catch (const std::exception& error) {
    const std::string line = message_of(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  if (!address) {
    print_line("No DPRO selected.");
    return 1;
  }

  // connect() throws std::logic_error unless a std::shared_ptr holds the device, since the receive
  // thread refers back to it through a weak pointer.
  const auto device = std::make_shared<DPRODevice>(interface.ip, *address, printed_device_lines());
  try {
    device->connect();
  } catch (const std::exception& error) {
    print_lines({"", fmt::format("CONNECTION ERROR: {}", message_of(error)), "", CONNECT_HINT});
    return 1;
  }
  command_loop(interface, *device, input);
  // The loop has already disconnected; a repeated call finds no connection or thread and changes
  // nothing.
  device->disconnect();
  print_lines({"", "Disconnected.", ""});
  return 0;
}

}  // namespace lumivane
