/*
 * Carries out text commands on a DeviceSimulator. run_control_command() splits the line into words
 * and run() picks the action by the first word, handing faults and waits to their own functions.
 * Bad input is thrown as an exception from wherever it is noticed and becomes an "error ..." reply
 * in run_control_command(). Nothing is remembered here between lines; what a command changes lives
 * in the simulator.
 */
#include "tools/dpro-sim/control_commands.hpp"

#include <charconv>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace lumivane::sim {

const char* const CONTROL_HELP =
    "get P C | set P C V | values | frames | malformed | clear\n"
    "fault noecho|silent|otherfirst|stalefirst P C [COUNT]\n"
    "fault echo|readback|delay P C ARG [COUNT]\n"
    "fault split N | fault join | fault unknown | fault closeafter N | fault clear\n"
    "meters on HZ L1 L2 L3 L4 | meters off | meters\n"
    "send HEX... | badheader | badlength | close | connections\n"
    "wait frames N MS | wait connections N MS | quit\n";

namespace {

// The message becomes the text after "error " in the reply, so it is worded for the person typing
// the command.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Accepts the text only if it is a number from its first to its last character and within low to
// high, both included. In base 16 a 0x prefix is optional: "7", "07" and "0x07" all give 7.
long number(const std::string& text, int base, long low, long high, const char* what) {
  std::string_view digits = text;
  if (base == 16 && (digits.starts_with("0x") || digits.starts_with("0X"))) digits.remove_prefix(2);
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars() stops quietly at the first foreign character, so "12a" would pass as 12 without
  // the comparison of end. A number too large for long is reported through error.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || value < low ||
      value > high) {
    throw CommandError(fmt::format("bad {}: {}", what, text));
  }
  return value;
}

// Parameters are read as hex but channels as decimal: "get 10 1" asks for parameter 0x10, which is
// 16.
int parameter_arg(const std::string& text) {
  return static_cast<int>(number(text, 16, 0, 255, "parameter"));
}
int channel_arg(const std::string& text) {
  return static_cast<int>(number(text, 10, 0, 255, "channel"));
}

// The limits count the command word too, so "get P C" needs 3.
void need(const std::vector<std::string>& w, std::size_t low, std::size_t high) {
  if (w.size() < low || w.size() > high) throw CommandError("wrong number of arguments (try help)");
}

Bytes hex_bytes(const std::vector<std::string>& w, std::size_t from) {
  std::string digits;
  // Words are joined before being cut into pairs, so "3b 01" and "3b01" give the same two bytes. A
  // 0x prefix is refused, since the pair "0x" has no digits left once number() strips it.
  for (std::size_t i = from; i < w.size(); ++i) digits += w[i];
  if (digits.empty() || digits.size() % 2 != 0) throw CommandError("send needs whole bytes in hex");
  Bytes bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(number(digits.substr(i, 2), 16, 0, 255, "byte")));
  }
  return bytes;
}

std::string hex(ByteView data) {
  std::string text;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) text += ' ';
    text += fmt::format("{:02x}", data[i]);
  }
  return text;
}

// Handles two families of faults. Stream faults apply whatever the request is and are kept as one
// set; the others are aimed at one parameter and channel and are added one by one.
std::string fault_command(DeviceSimulator& simulator, const std::vector<std::string>& w) {
  need(w, 2, 6);
  const std::string& kind = w[1];
  if (kind == "clear") {
    simulator.clear_faults();
    return "ok\n";
  }
  if (kind == "split" || kind == "closeafter" || kind == "join" || kind == "unknown") {
    // Stream faults add to the ones already set.
    StreamFaults faults = simulator.stream_faults();
    if (kind == "split") {
      need(w, 3, 3);
      faults.split = static_cast<std::size_t>(number(w[2], 10, 0, 65536, "size"));
    } else if (kind == "closeafter") {
      need(w, 3, 3);
      faults.close_after = static_cast<int>(number(w[2], 10, 0, 1000000, "count"));
    } else {
      need(w, 2, 2);
      (kind == "join" ? faults.join : faults.unknown) = true;
    }
    // The set was fetched, changed in one field and is now written back whole, so the other stream
    // faults stay as they were.
    simulator.set_stream_faults(faults);
    return "ok\n";
  }
  const std::optional<Fault::Kind> parsed = fault_kind(kind);
  if (!parsed) throw CommandError(fmt::format("unknown fault: {}", kind));
  const bool has_argument =
      *parsed == Fault::Kind::echo_value || *parsed == Fault::Kind::readback || *parsed == Fault::Kind::delay;
  // base is the number of words without the optional count, and so also the index of that count.
  // In "fault echo 4 1 9 3" base is 5, the argument 9 is w[4] and the count 3 is w[5].
  const std::size_t base = has_argument ? 5 : 4;
  need(w, base, base + 1);
  Fault fault;
  fault.kind = *parsed;
  fault.parameter = parameter_arg(w[2]);
  fault.channel = channel_arg(w[3]);
  if (has_argument) fault.argument = static_cast<int>(number(w[4], 10, 0, 600000, "argument"));
  // The count starts at 1 because DeviceModel::active_fault() gives 0 and negative counts meanings
  // of their own: no limit, and used up.
  if (w.size() > base) fault.count = static_cast<int>(number(w[base], 10, 1, 1000000, "count"));
  simulator.add_fault(fault);
  return "ok\n";
}

// Blocks the calling thread until the count is reached or the time is up, at most 600000 ms, which
// is ten minutes. Running out of time is an ordinary reply here, not an exception.
std::string wait_command(DeviceSimulator& simulator, const std::vector<std::string>& w) {
  need(w, 4, 4);
  const auto count = static_cast<std::size_t>(number(w[2], 10, 0, 1L << 40, "count"));
  const std::chrono::milliseconds timeout(number(w[3], 10, 0, 600000, "milliseconds"));
  bool reached = false;
  if (w[1] == "frames") {
    reached = simulator.wait_for_frames(count, timeout);
  } else if (w[1] == "connections") {
    reached = simulator.wait_for_connections(count, timeout);
  } else {
    throw CommandError("wait frames|connections N MS");
  }
  return reached ? "ok\n" : "error timeout\n";
}

// w must hold at least one word, which run_control_command() checks. quit is left alone unless the
// command is "quit".
std::string run(DeviceSimulator& simulator, const std::vector<std::string>& w, bool& quit) {
  const std::string& command = w[0];
  if (command == "help") return "ok\n" + std::string(CONTROL_HELP);
  if (command == "get") {
    need(w, 3, 3);
    const std::optional<int> value = simulator.value(parameter_arg(w[1]), channel_arg(w[2]));
    if (!value) throw CommandError("no such parameter and channel");
    return fmt::format("ok {}\n", *value);
  }
  if (command == "set") {
    need(w, 4, 4);
    // A full byte is allowed here, which is wider than classify_request() lets a controller write:
    // parameter 0x04 stops at 22 there.
    if (!simulator.set_value(parameter_arg(w[1]), channel_arg(w[2]),
                             static_cast<int>(number(w[3], 10, 0, 255, "value")))) {
      throw CommandError("no such parameter and channel");
    }
    return "ok\n";
  }
  if (command == "values") {
    std::string text;
    int count = 0;
    // These must match the parameters DeviceModel's constructor fills. Eight parameters on two
    // channels give 16 lines, and a missing value would show as -1.
    for (int parameter : {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09}) {
      for (int channel : {1, 2}) {
        text += fmt::format("{:02x} {} {}\n", parameter, channel,
                            simulator.value(parameter, channel).value_or(-1));
        ++count;
      }
    }
    // The count goes first, so a client knows how many lines to read after it. The frame listings
    // do the same.
    return fmt::format("ok {}\n", count) + text;
  }
  if (command == "frames") {
    const std::vector<Bytes> frames = simulator.frames();
    std::string text = fmt::format("ok {}\n", frames.size());
    for (const Bytes& frame : frames) text += hex(frame) + "\n";
    return text;
  }
  if (command == "malformed") {
    const std::vector<MalformedFrame> frames = simulator.malformed();
    std::string text = fmt::format("ok {}\n", frames.size());
    for (const MalformedFrame& frame : frames) text += hex(frame.frame) + " | " + frame.problem + "\n";
    return text;
  }
  if (command == "clear") {
    simulator.clear_frames();
    return "ok\n";
  }
  if (command == "fault") return fault_command(simulator, w);
  if (command == "meters") {
    if (w.size() == 1) return fmt::format("ok {}\n", simulator.meters_sent());
    if (w[1] == "off") {
      need(w, 2, 2);
      simulator.stop_meters();
      return "ok\n";
    }
    // w[1] exists at this point, because the bare "meters" has already returned.
    if (w[1] != "on") throw CommandError("meters on HZ L1 L2 L3 L4 | meters off");
    need(w, 7, 7);
    const double rate = static_cast<double>(number(w[2], 10, 1, 10000, "rate"));
    std::array<std::uint8_t, 4> levels{};
    for (std::size_t i = 0; i < 4; ++i) {
      levels[i] = static_cast<std::uint8_t>(number(w[3 + i], 10, 0, 255, "level"));
    }
    simulator.start_meters(rate, levels);
    return "ok\n";
  }
  if (command == "send") {
    simulator.send_raw(hex_bytes(w, 1));
    return "ok\n";
  }
  if (command == "badheader") {
    need(w, 1, 1);
    // Sized first: growing an initialised vector trips GCC 12's -O3 array-bounds check.
    Bytes frame(21, 0);
    // Frames built in device_model.cpp start with 0x3b, so 0x3c is the wrong part. The length is
    // right: byte 3 holds 0x14, which is 20, one less than the 21 bytes sent.
    frame[0] = 0x3c;
    frame[1] = 0x01;
    frame[3] = 0x14;
    simulator.send_raw(frame);
    return "ok\n";
  }
  if (command == "badlength") {
    need(w, 1, 1);
    // The length field says 10, which by the same rule means an 11-byte frame. That is shorter
    // than the smallest frame device_model.cpp builds, 21 bytes.
    simulator.send_raw({0x3b, 0x01, 0x00, 0x0a});
    return "ok\n";
  }
  if (command == "close") {
    need(w, 1, 1);
    simulator.close_connections();
    return "ok\n";
  }
  if (command == "connections") {
    need(w, 1, 1);
    return fmt::format("ok {} {}\n", simulator.connections_accepted(), simulator.connections_open());
  }
  if (command == "wait") return wait_command(simulator, w);
  if (command == "quit") {
    // Just reports the wish to quit; the caller acts on it, so the "ok" can be sent first.
    quit = true;
    return "ok\n";
  }
  throw CommandError(fmt::format("unknown command: {} (try help)", command));
}

}  // namespace

CommandReply run_control_command(DeviceSimulator& simulator, const std::string& line) {
  CommandReply reply;
  const std::vector<std::string> w = words(line);
  // An empty line still gets a reply, which keeps a client that counts one reply per line in step.
  // It also protects run(), which reads w[0] unchecked.
  if (w.empty()) {
    reply.text = "error empty command\n";
    return reply;
  }
  try {
    reply.text = run(simulator, w, reply.quit);
  } catch (const std::exception& error) {
    reply.text = fmt::format("error {}\n", error.what());
  }
  return reply;
}

}  // namespace lumivane::sim
