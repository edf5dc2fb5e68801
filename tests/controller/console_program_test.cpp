// The real lumivane-console on a pseudo-terminal, against simulated devices in the private
// test network (dpro0 169.254.105.31 <-> dpro1 169.254.217.249). Each test binary runs in
// a namespace of its own, to which this file adds a second link (lan0 192.168.1.20 <->
// lan1 192.168.1.30) and the address 169.254.1.5 on lo: early in the link-local range and
// outside the /24 of dpro0.

#include <signal.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/controller/pty_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/command_runner.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/controller/dpro_protocol.hpp"
#include "ui/controller/network_interfaces.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::DEVICE_IP;
using testing::HOST_IP;

// Both ends of the second link belong to this machine, so a simulator can listen on the device
// address while the program connects from the host address.
constexpr const char* LAN_HOST_IP = "192.168.1.20";
constexpr const char* LAN_DEVICE_IP = "192.168.1.30";
constexpr const char* FAR_DEVICE_IP = "169.254.1.5";
// Generous: sanitizer builds run the program several times slower.
constexpr auto BOUND = std::chrono::milliseconds(20000);

// The parentheses matter: with braces, 72 would be taken as a character code and the string would
// be the two characters "H=".
const std::string EQUALS(72, '=');
const std::string DASHES(72, '-');
// The trailing blank is part of the prompt, because the waits compare it with the very end of the
// screen. An empty answer counts as yes, which the sweep test relies on.
const std::string QUESTION = "No device found in quick scan. Scan 169.254.0.0/16? [Y/n]: ";
const std::string MANUAL_PROMPT = "Enter DPRO IP manually, or press Enter to cancel: ";
const std::string HINT =
    "Check that Serrowind is closed and that the selected network adapter can reach the device.";

// Only the exact value "1" counts. The null test must come first, since a std::string cannot be
// built from a null pointer.
bool in_test_network() {
  const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
  return inside != nullptr && std::string(inside) == "1";
}

// Only ever inside the namespace that scripts/with-test-network made for this binary.
void add_test_addresses() {
  // Every test's SetUp comes through here, but the links may be made only once per process: a
  // second "ip link add" would fail because lan0 exists. If the lambda throws, the flag stays
  // unset and the next call starts again from the first command.
  static std::once_flag once;
  std::call_once(once, [] {
    // The order counts: the pair must exist before its ends can get addresses or be set up. The
    // /32 puts just the one address on lo and does not claim a wider range for it.
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
        {"ip", "addr", "add", std::string(LAN_HOST_IP) + "/24", "dev", "lan0"},
        {"ip", "addr", "add", std::string(LAN_DEVICE_IP) + "/24", "dev", "lan1"},
        {"ip", "link", "set", "lan0", "up"},
        {"ip", "link", "set", "lan1", "up"},
        {"ip", "addr", "add", std::string(FAR_DEVICE_IP) + "/32", "dev", "lo"},
    };
    for (const auto& command : commands) {
      if (run_command(command, std::chrono::seconds(10)).exit_status != 0) {
        throw std::runtime_error("cannot set up the test network");
      }
    }
  });
}

// Splits at line ends and keeps empty lines: "a\n\nb" gives "a", "", "b". A final line end adds no
// empty entry, so "a\n" gives one line and "" gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // Keeps a last line that has no line end.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The expected help comes from the same fixture that the HelpText test compares with HELP_TEXT, so
// a change to the wording is made in one place for the tests.
std::string help_fixture() {
  std::ifstream file(testing::source_path("tests/controller/fixtures/console_help.txt"), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The transmit log line the device connection prints for a request frame.
std::string tx(const Bytes& frame) {
  // Parameter and channel are read back out of the frame, so the expected log line cannot disagree
  // with the expected bytes. The write offsets serve for queries too.
  return transmit_line(parameter_description(frame[WRITE_PARAMETER_OFFSET], frame[WRITE_CHANNEL_OFFSET]),
                       frame);
}
// Most parameters here are switches, hence the default. Gain and level queries must name their own
// datatype or the frame will differ from the one the program sends.
Bytes q(int parameter, int channel, int datatype = DATATYPE_SWITCH) {
  return DPROProtocol::parameter_query(parameter, channel, datatype);
}
// The value is the raw one that goes into the frame: a gain of 24 dB is written as 8, in steps of
// 3 dB.
Bytes w(int parameter, int channel, int datatype, int value) {
  return DPROProtocol::parameter_packet(parameter, channel, datatype, value);
}

// One run of the program at a terminal.
class Console {
 public:
  Console() : process_({testing::build_path("lumivane-console")}) {}

  // Waits for `prompt` at the end of the screen, then types `answer` and Enter.
  void answer(const std::string& prompt, const std::string& text) {
    // In a helper, a fatal assertion leaves only the helper, not the test. Nothing is typed then,
    // and the test goes on unless it checks for the failure itself.
    ASSERT_TRUE(process_.wait_for_prompt(prompt, BOUND, mark_)) << "no prompt '" << prompt << "'\n"
                                                                << screen();
    // Taken before typing: if it were taken afterwards, a quick reaction of the program could
    // already lie in front of the mark and be missed.
    mark_ = process_.screen().size();
    process_.type(text + "\n");
  }
  // Waits until `text` has appeared after what earlier waits consumed.
  void expect(const std::string& text) {
    ASSERT_TRUE(process_.wait_for(text, BOUND, mark_)) << "missing '" << text << "'\n" << screen();
    // The mark goes just behind the first match, not to the end of the screen, so text that
    // arrived in the same burst can still be found by the next wait.
    mark_ = process_.screen().find(text, mark_) + text.size();
  }
  // Types a command at the "> " prompt; returns what it printed before the next prompt.
  std::string command(const std::string& line) {
    // Fatal assertions need a function that returns void, so a missing prompt is reported in the
    // returned text. The "<no prompt" at its start cannot be mistaken for command output, and
    // CommandTable looks for it.
    if (!process_.wait_for_prompt("> ", BOUND, mark_)) return "<no prompt before the command>\n" + screen();
    const std::size_t start = process_.screen().size();
    process_.type(line + "\n");
    // Searching from start keeps the old prompt, at which the line was typed, from being taken for
    // the new one.
    if (!process_.wait_for_prompt("> ", BOUND, start)) return "<no prompt after the command>\n" + screen();
    const std::string text = process_.screen();
    mark_ = text.size() - 2;  // the new prompt is where the next command starts
    // Cuts off the new "> ". With start at 100 and 140 characters on the screen, this returns the
    // 38 from 100 to 137, and the mark stands at 138.
    return text.substr(start, text.size() - start - 2);
  }
  // Types the last command; returns what was printed until the program ended.
  std::string quit(const std::string& line) {
    if (!process_.wait_for_prompt("> ", BOUND, mark_)) return "<no prompt before the command>\n" + screen();
    const std::size_t start = process_.screen().size();
    process_.type(line + "\n");
    // Here the end of the program takes the place of the next prompt. As in command(), trouble
    // comes back as text, which then fails the caller's comparison.
    if (!process_.wait(BOUND)) return "<still running>\n" + screen();
    // The last lines may reach the terminal just after the exit.
    process_.wait_for("Disconnected.\n\n", std::chrono::milliseconds(2000), start);
    // The result of the last wait is not looked at: if the farewell is missing, the returned text
    // differs from what the caller expects.
    return process_.screen().substr(start);
  }
  // Leaves the mark where it is, so an answer() or command() that follows can wait for this same
  // prompt.
  bool at_prompt(const std::string& prompt) { return process_.wait_for_prompt(prompt, BOUND, mark_); }
  void type(const std::string& keys) { process_.type(keys); }
  std::string screen() const { return process_.screen(); }
  std::string since_mark() const { return process_.screen().substr(mark_); }
  // Empty when the program is still running after BOUND. The tests call it again after quit(),
  // which has waited already, so the status must remain available.
  std::optional<int> wait() { return process_.wait(BOUND); }
  bool killed_by_signal() const { return process_.killed_by_signal(); }
  int pid() const { return process_.pid(); }
  std::string error_output() { return process_.error_output(); }

 private:
  testing::PtyProcess process_;
  // Offset into the screen text. What lies before it has been dealt with, and waits look only
  // behind it, so an old prompt cannot satisfy a new wait.
  std::size_t mark_ = 0;
};

class ConsoleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body does not run. It must stay before
    // add_test_addresses, which would otherwise change the network of the machine itself.
    if (!in_test_network()) GTEST_SKIP() << "runs only inside scripts/with-test-network";
    add_test_addresses();
    // Read after the addresses are added, so that lan0 is in the list. The tests count on the
    // program listing the interfaces in this same order.
    interfaces_ = get_mac_interfaces(print_lines);
  }

  // The menu number of an interface, as the program numbers them.
  std::string menu_number(const std::string& name) const {
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
      // The menu counts from 1: the interface at index 2 is number 3.
      if (interfaces_[i].name == name) return std::to_string(i + 1);
    }
    ADD_FAILURE() << "no interface " << name;
    // 0 is a number the menu refuses, so the program cannot go on with a wrong interface after
    // this failure.
    return "0";
  }

  // Start-up up to the "> " prompt through dpro0 with the device found by the quick probe.
  void connect_through_dpro0(Console& console) {
    console.answer("Select interface: ", menu_number("dpro0"));
    console.expect("Using DPRO: 169.254.217.249:49280\n");
    // This ends only the helper. Callers therefore check HasFatalFailure() before they go on.
    ASSERT_TRUE(console.at_prompt("> ")) << console.screen();
  }

  std::vector<NetworkInterface> interfaces_;
};

// No simulator runs, so both discovery steps come up empty. The whole screen is compared at the
// end, which also catches text that should not have been printed.
TEST_F(ConsoleProgram, InterfaceMenuAsksAgainThenNothingIsFoundAndTheUserCancels) {
  Console console;
  // Neither side of the range, other words, nothing at all nor a decimal point may end the
  // program: it asks again each time. The expected text below repeats the refusal 5 times, once
  // per entry, so both must change together.
  for (const std::string bad : {"0", "99", "abc", "", "1.0"}) {
    console.answer("Select interface: ", bad);
  }
  // Appended rather than " " + ...: GCC 12 at -O3 warns wrongly about that concatenation.
  std::string padded = " ";
  padded += menu_number("dpro0");
  padded += ' ';
  console.answer("Select interface: ", padded);
  console.answer(QUESTION, "No");
  // Blanks alone count as pressing Enter, which cancels.
  console.answer(MANUAL_PROMPT, "   ");
  ASSERT_EQ(console.wait(), 1);

  std::string want = "\n" + EQUALS + "\n LUMIVANE DPRO CONSOLE CONTROLLER\n" + EQUALS + "\n\n";
  want += "AVAILABLE NETWORK INTERFACES\n" + DASHES + "\n";
  for (std::size_t i = 0; i < interfaces_.size(); ++i) {
    char line[160];
    // Name and address are padded on the right to 10 and 15 characters, so "dpro0" is followed by
    // five blanks of padding and then the separating one.
    std::snprintf(line, sizeof line, "[%zu] %-10s %-15s %s\n", i + 1, interfaces_[i].name.c_str(),
                  interfaces_[i].ip.c_str(), interfaces_[i].mac.c_str());
    want += line;
  }
  want += "\n";
  for (int i = 0; i < 5; ++i) want += "Select interface: Invalid interface selection.\n";
  // Turns the menu number back into an index, as the menu starts at 1.
  const NetworkInterface& dpro0 = interfaces_[std::stoul(menu_number("dpro0")) - 1];
  want += "Select interface: \nSelected interface : dpro0\nLocal IPv4         : 169.254.105.31\n";
  want += "MAC                : " + dpro0.mac + "\n\n";
  want += EQUALS + "\n DPRO DISCOVERY\n" + EQUALS + "\n\nQuick discovery...\n";
  want += "\nScanning local network 169.254.105.0/24...\n";
  want += "\n" + QUESTION + "\nNo DPRO automatically discovered.\n\n" + MANUAL_PROMPT + "No DPRO selected.\n";
  EXPECT_EQ(console.screen(), want);
  // Without this, an empty MAC would go unnoticed, because the expected text above is built from
  // the same value.
  EXPECT_THAT(dpro0.mac, Not(::testing::IsEmpty()));
}

TEST_F(ConsoleProgram, EndOfInputOrCtrlCAtTheInterfacePrompt) {
  struct Case {
    std::string name;
    std::string keys;
    std::string want_tail;
    int want_status;
    bool want_signal;
  };
  // At the start of a line the terminal turns \x04 into end of input and \x03 into SIGINT. The
  // status 130 is 128 plus 2, the number of SIGINT.
  const std::vector<Case> cases = {
      {"Ctrl+D: the selection fails with an empty message", "\x04", "Select interface: NETWORK ERROR: \n", 1,
       false},
      {"Ctrl+C ends the program by the interrupt", "\x03", "Select interface: ", 130, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Console console;
    ASSERT_TRUE(console.at_prompt("Select interface: "));
    console.type(c.keys);
    EXPECT_EQ(console.wait(), c.want_status);
    EXPECT_EQ(console.killed_by_signal(), c.want_signal);
    const std::string screen = console.screen();
    // Compares only the end of the screen. The min keeps substr in range when the screen is
    // shorter than the tail: the comparison then fails and shows the text, where substr would have
    // thrown.
    EXPECT_EQ(screen.substr(screen.size() - std::min(screen.size(), c.want_tail.size())), c.want_tail);
  }
}

TEST_F(ConsoleProgram, AnInterfaceListThatHangsEndsTheStartWithAMessage) {
  const testing::TempDir temp;
  const std::string dir = temp.path().string();
  {
    // The block closes the script before it is run. Its text is then written out, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream script(dir + "/ifconfig");
    // With exec, the sleep takes the place of the shell, so ending the started process leaves no
    // sleep behind.
    script << "#!/bin/sh\nexec sleep 60\n";
  }
  ::chmod((dir + "/ifconfig").c_str(), 0700);
  const char* path = std::getenv("PATH");
  // The changed PATH is given through env, so it holds for the console alone and not for the test
  // process.
  testing::PtyProcess console(
      {"/usr/bin/env", "PATH=" + dir + ":" + (path ? path : ""), testing::build_path("lumivane-console")});
  EXPECT_EQ(console.wait(BOUND), 1);
  EXPECT_THAT(console.screen(),
              HasSubstr("NETWORK ERROR: Listing the network interfaces took longer than 4 seconds. Try again.\n"));
}

TEST_F(ConsoleProgram, OneCandidateConnectsWithoutAQuestionAndQuitEndsWithStatus0) {
  // Must listen before the program starts discovery, which looks for it at once.
  sim::DeviceSimulator device(DEVICE_IP, DPRO_PORT);
  Console console;
  console.answer("Select interface: ", menu_number("dpro0"));
  console.expect("\nQuick discovery...\nFound device at 169.254.217.249:49280\n");
  console.expect("\nScanning local network 169.254.105.0/24...\n\nUsing DPRO: 169.254.217.249:49280\n");
  ASSERT_TRUE(console.at_prompt("> "));

  const std::string after = console.since_mark();
  std::string want =
      "\nConnecting to 169.254.217.249:49280...\n\nCONNECTED\n" + DASHES + "\nLocal  : 169.254.105.31:";
  // rfind from position 0 tests whether the text starts with want. The local port is different on
  // each run, so the text is checked in two pieces, one on each side of it.
  EXPECT_EQ(after.rfind(want, 0), 0u) << after;
  // The start-up sequence the other tests count on as three frames: INIT, then one link query for
  // the inputs and one for the outputs.
  want = "\nRemote : 169.254.217.249:49280\n" + DASHES + "\n\nInitializing DPRO...\n" +
         transmit_line("INIT", INIT_PACKET) + "\nInitialization request sent.\n" + tx(q(PARAM_LINK, 1)) +
         "\n" + tx(q(PARAM_LINK, 2)) + "\n" + help_fixture() + "> ";
  EXPECT_THAT(after, ::testing::EndsWith(want));
  EXPECT_THAT(console.screen(), Not(HasSubstr("Select DPRO")));
  EXPECT_EQ(hex_string(device.frames().at(0)), hex_string(INIT_PACKET));

  EXPECT_EQ(console.quit("q"), "\nDisconnected.\n\n") << console.screen();
  EXPECT_EQ(console.wait(), 0);
  // The device sees the close a little later than the terminal shows the farewell, so this waits
  // instead of checking once.
  EXPECT_TRUE(device.wait_until([&] { return device.connections_open() == 0; }, BOUND));
}

// All rows run in one session and the device keeps its values between them, so a row may depend on
// earlier ones. Moving, adding or removing a row that writes can change the frames later rows must
// expect.
TEST_F(ConsoleProgram, CommandTable) {
  sim::DeviceSimulator device(DEVICE_IP, DPRO_PORT);
  Console console;
  connect_through_dpro0(console);
  if (HasFatalFailure()) return;

  // The program logs each frame it sends, so the same list gives both the printed lines and the
  // frames the device must receive.
  const auto txs = [](const std::vector<Bytes>& frames) {
    std::vector<std::string> lines;
    for (const Bytes& frame : frames) lines.push_back(tx(frame));
    return lines;
  };
  const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The empty strings at both ends are the blank lines around the block, which lines_of keeps.
  const auto status_block = [](const std::string& rx_monitor) {
    return std::vector<std::string>{"",
                                    EQUALS,
                                    " STATUS",
                                    EQUALS,
                                    "Interface       : dpro0",
                                    "Local IP        : 169.254.105.31",
                                    "DPRO IP         : 169.254.217.249",
                                    "DPRO Port       : 49280",
                                    "Connected       : YES",
                                    "RX monitor      : " + rx_monitor,
                                    EQUALS,
                                    ""};
  };

  // A plain setting takes three frames: ask whether the inputs are linked, write the value, read
  // it back. 24 dB divided by the 3 dB step gives the raw 8.
  const std::vector<Bytes> gain24 = {q(PARAM_LINK, 1), w(PARAM_GAIN, 1, DATATYPE_GAIN, 8),
                                     q(PARAM_GAIN, 1, DATATYPE_GAIN)};
  // Linking reads the five values of input 1, copies each to input 2 with a read-back, and sets
  // the link last. The copied values come from earlier rows: HPF 1 from "i1 hpf on", gain 8 from
  // "I1 GAIN 24". Mode 0 replaces the 1 that "i2 MODE 1" wrote.
  const std::vector<Bytes> input_link_on = {q(PARAM_MODE, 1),
                                            q(PARAM_HPF, 1),
                                            q(PARAM_PAD, 1),
                                            q(PARAM_PHANTOM, 1),
                                            q(PARAM_GAIN, 1, DATATYPE_GAIN),
                                            w(PARAM_MODE, 2, DATATYPE_SWITCH, 0),
                                            q(PARAM_MODE, 2),
                                            w(PARAM_HPF, 2, DATATYPE_SWITCH, 1),
                                            q(PARAM_HPF, 2),
                                            w(PARAM_PAD, 2, DATATYPE_SWITCH, 0),
                                            q(PARAM_PAD, 2),
                                            w(PARAM_PHANTOM, 2, DATATYPE_SWITCH, 0),
                                            q(PARAM_PHANTOM, 2),
                                            w(PARAM_GAIN, 2, DATATYPE_GAIN, 8),
                                            q(PARAM_GAIN, 2, DATATYPE_GAIN),
                                            w(PARAM_LINK, 1, DATATYPE_SWITCH, 1),
                                            q(PARAM_LINK, 1)};
  // With the link on, a setting goes to both channels, the typed one first: "i2 phantom on" writes
  // channel 2 and then channel 1.
  const std::vector<Bytes> phantom_linked = {q(PARAM_LINK, 1), w(PARAM_PHANTOM, 2, DATATYPE_SWITCH, 1),
                                             q(PARAM_PHANTOM, 2), w(PARAM_PHANTOM, 1, DATATYPE_SWITCH, 1),
                                             q(PARAM_PHANTOM, 1)};
  // Unlinking copies nothing, so both inputs keep the values they had. The gain of 8 on input 2 is
  // still checked at the end.
  const std::vector<Bytes> input_link_off = {w(PARAM_LINK, 1, DATATYPE_SWITCH, 0), q(PARAM_LINK, 1)};
  // The same for the outputs, whose link is channel 2 of PARAM_LINK where the inputs use channel
  // 1. Level 230 was set by "o1 level 230".
  const std::vector<Bytes> output_link_on = {q(PARAM_MUTE, 1),
                                             q(PARAM_LEVEL, 1, DATATYPE_LEVEL),
                                             w(PARAM_MUTE, 2, DATATYPE_SWITCH, 0),
                                             q(PARAM_MUTE, 2),
                                             w(PARAM_LEVEL, 2, DATATYPE_LEVEL, 230),
                                             q(PARAM_LEVEL, 2, DATATYPE_LEVEL),
                                             w(PARAM_LINK, 2, DATATYPE_SWITCH, 1),
                                             q(PARAM_LINK, 2)};
  const std::vector<Bytes> links = {q(PARAM_LINK, 1), q(PARAM_LINK, 2)};
  const std::vector<Bytes> mute_linked = {q(PARAM_LINK, 2), w(PARAM_MUTE, 1, DATATYPE_SWITCH, 1),
                                          q(PARAM_MUTE, 1), w(PARAM_MUTE, 2, DATATYPE_SWITCH, 1),
                                          q(PARAM_MUTE, 2)};

  struct Case {
    std::string line;
    std::vector<std::string> want;  // printed lines, receive-monitor lines left out
    std::vector<Bytes> frames;      // exactly what the device must receive
    // When set, the number of monitor lines must equal the number of frames, because writes are
    // answered as well as queries.
    bool monitor = false;           // one receive-monitor line per response
  };
  // Refused lines have an empty frame list: the mistake must be found before anything is sent. The
  // output link is still on at "o1 mute yes", so that row writes both outputs, while "ilink off"
  // has ended the input link before "status".
  const std::vector<Case> cases = {
      {"I1 GAIN 24", txs(gain24), gain24},
      {"i1 gain 24 extra", txs(gain24), gain24},
      {"i1 gain 25", {"ERROR: Gain must use 3 dB steps."}, {}},
      {"i1 gain 69", {"ERROR: Gain must be between 0 and 66 dB."}, {}},
      {"i1 mode 2", {"ERROR: Mode must be 0 or 1."}, {}},
      {"o2 level 256", {"ERROR: Raw output level must be 0..255."}, {}},
      {"i1 gain", {"ERROR: Usage: i1 gain/phantom/hpf/mode VALUE"}, {}},
      {"O2 LEVEL", {"ERROR: Usage: o2 level/mute VALUE"}, {}},
      {"rx", {"ERROR: Usage: rx on/off"}, {}},
      {"rx on now", {"ERROR: Usage: rx on/off"}, {}},
      {"rx maybe", {"ERROR: Expected on/off."}, {}},
      {"i1 pad on", {"ERROR: Unknown input function."}, {}},
      {"o1 gain 3", {"ERROR: Unknown output function."}, {}},
      {"i3 gain 3", {"Unknown command. Type 'help'."}, {}},
      {"", {}, {}},
      {"  \t ", {}, {}},
      {"i1 gain abc", {"ERROR: 'abc' is not a whole number."}, {}},
      {"i1 hpf on",
       txs({q(PARAM_LINK, 1), w(PARAM_HPF, 1, DATATYPE_SWITCH, 1), q(PARAM_HPF, 1)}),
       {q(PARAM_LINK, 1), w(PARAM_HPF, 1, DATATYPE_SWITCH, 1), q(PARAM_HPF, 1)}},
      {"o1 level 230",
       txs({q(PARAM_LINK, 2), w(PARAM_LEVEL, 1, DATATYPE_LEVEL, 230), q(PARAM_LEVEL, 1, DATATYPE_LEVEL)}),
       {q(PARAM_LINK, 2), w(PARAM_LEVEL, 1, DATATYPE_LEVEL, 230), q(PARAM_LEVEL, 1, DATATYPE_LEVEL)}},
      {"i2 MODE 1",
       txs({q(PARAM_LINK, 1), w(PARAM_MODE, 2, DATATYPE_SWITCH, 1), q(PARAM_MODE, 2)}),
       {q(PARAM_LINK, 1), w(PARAM_MODE, 2, DATATYPE_SWITCH, 1), q(PARAM_MODE, 2)}},
      {"ilink on", join(txs(input_link_on), {"INPUT LINK ON (confirmed)"}), input_link_on},
      {"i2 phantom on", txs(phantom_linked), phantom_linked},
      {"ilink off", join(txs(input_link_off), {"INPUT LINK OFF (confirmed)"}), input_link_off},
      {"olink ON", join(txs(output_link_on), {"OUTPUT LINK ON (confirmed)"}), output_link_on},
      {"olink maybe", {"ERROR: Expected on/off."}, {}},
      {"olink", {"ERROR: Usage: olink on/off"}, {}},
      {"status", join(join(txs(links), {"Input link: OFF | Output link: ON"}), status_block("OFF")), links},
      {"network", {"", "Restart the application to select another network interface.", ""}, {}},
      {"help", lines_of(help_fixture()), {}},
      {"rx TRUE", {"RX monitor ON"}, {}},
      {"o1 mute yes", txs(mute_linked), mute_linked, true},
      {"status", join(join(txs(links), {"Input link: OFF | Output link: ON"}), status_block("ON")), links,
       true},
      {"rx off", {"RX monitor OFF"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("command '" + c.line + "'");
    // Drops the frames of start-up and of earlier rows, so the comparison below sees this
    // command's frames only.
    device.clear_frames();
    const std::string output = console.command(c.line);
    // Fatal, because without a prompt the rows that follow would have nothing to type at.
    ASSERT_EQ(output.find("<no prompt"), std::string::npos) << output;
    const std::vector<std::string> printed = lines_of(output);
    std::vector<std::string> lines;
    int monitor_lines = 0;
    for (const std::string& line : printed) {
      // A monitor line comes with an empty line in front, and both are taken out and counted. A
      // monitor line without that empty line stays in the list and makes the comparison fail.
      if (line.rfind("RX 21 bytes: 3b 01 00 14 ", 0) == 0 && !lines.empty() && lines.back().empty()) {
        lines.pop_back();
        ++monitor_lines;
        continue;
      }
      lines.push_back(line);
    }
    EXPECT_EQ(lines, c.want);
    // For "o1 mute yes", five frames must give five monitor lines. While the monitor is off, a
    // single such line is a failure.
    EXPECT_EQ(monitor_lines, c.monitor ? static_cast<int>(c.frames.size()) : 0);
    std::vector<std::string> received, want_frames;
    for (const Bytes& frame : device.frames()) received.push_back(hex_string(frame));
    // Compared as hex text so that a failure shows readable bytes.
    for (const Bytes& frame : c.frames) want_frames.push_back(hex_string(frame));
    EXPECT_EQ(received, want_frames);
  }
  // What all rows together leave in the device: gain 8 on both inputs through the link, phantom on
  // input 1 though it was typed for i2, the input link off again and the output link on with its
  // mute copied.
  EXPECT_EQ(device.value(PARAM_GAIN, 1), 8);
  EXPECT_EQ(device.value(PARAM_GAIN, 2), 8);
  EXPECT_EQ(device.value(PARAM_PHANTOM, 1), 1);
  EXPECT_EQ(device.value(PARAM_LINK, 1), 0);
  EXPECT_EQ(device.value(PARAM_LINK, 2), 1);
  EXPECT_EQ(device.value(PARAM_MUTE, 2), 1);

  EXPECT_EQ(console.quit("q"), "\nDisconnected.\n\n");
  EXPECT_EQ(console.wait(), 0);
}

// One device answers the quick probe and another the scan of the chosen network, so two candidates
// remain and the user must choose.
TEST_F(ConsoleProgram, SeveralCandidatesAreListedAndOneIsChosen) {
  sim::DeviceSimulator quick(DEVICE_IP, DPRO_PORT);
  sim::DeviceSimulator lan(LAN_DEVICE_IP, DPRO_PORT);
  Console console;
  console.answer("Select interface: ", menu_number("lan0"));
  console.expect("Found device at 169.254.217.249:49280\n\nScanning local network 192.168.1.0/24...\n");
  console.expect("\nFOUND TCP/49280: 192.168.1.30\n");
  console.expect("\nMULTIPLE DEVICES FOUND\n" + DASHES +
                 "\n[1] 169.254.217.249:49280\n[2] 192.168.1.30:49280\n");
  // 0 and 3 lie just outside the two entries. Each refusal is awaited before the next answer, so
  // one message cannot stand for two.
  for (const std::string bad : {"0", "3", "two", ""}) {
    console.answer("Select DPRO: ", bad);
    console.expect("Invalid selection.\n");
  }
  console.answer("Select DPRO: ", " 2 ");
  console.expect("\nConnecting to 192.168.1.30:49280...\n\nCONNECTED\n" + DASHES +
                 "\nLocal  : 192.168.1.20:");
  ASSERT_TRUE(console.at_prompt("> "));
  // The start-up sequence has arrived in full, so the first frame can be looked at.
  EXPECT_TRUE(lan.wait_for_frames(3, BOUND));
  EXPECT_EQ(hex_string(lan.frames().at(0)), hex_string(INIT_PACKET));
  // Connecting to a port to see whether it is open must not send a device anything.
  EXPECT_EQ(quick.frame_count(), 0u) << "the other candidate was only probed";
  EXPECT_EQ(console.quit("exit"), "\nDisconnected.\n\n");
  EXPECT_EQ(console.wait(), 0);
}

TEST_F(ConsoleProgram, NoCandidateAndAnAddressTypedByHand) {
  sim::DeviceSimulator far(FAR_DEVICE_IP, DPRO_PORT);
  Console console;
  console.answer("Select interface: ", menu_number("dpro0"));
  // Declining the sweep matters: it would find this address by itself and the manual prompt would
  // not appear.
  console.answer(QUESTION, "n");
  console.expect("\nNo DPRO automatically discovered.\n\n");
  // The blanks and the tab must be gone before connecting, as the next line shows the bare
  // address.
  console.answer(MANUAL_PROMPT, "  169.254.1.5\t");
  console.expect("\nConnecting to 169.254.1.5:49280...\n\nCONNECTED\n");
  ASSERT_TRUE(console.at_prompt("> "));
  EXPECT_TRUE(far.wait_for_frames(3, BOUND));
  EXPECT_EQ(hex_string(far.frames().at(0)), hex_string(INIT_PACKET));
  EXPECT_EQ(console.quit("Q"), "\nDisconnected.\n\n");
  EXPECT_EQ(console.wait(), 0);
}

TEST_F(ConsoleProgram, ATypedAddressThatCannotBeUsed) {
  struct Case {
    std::string name;
    std::string typed;
    std::string want_message;
  };
  // In the second row the address exists but no simulator listens, so the system refuses the
  // connection at once and the expected text is its own message for that.
  const std::vector<Case> cases = {
      {"no IPv4 address", "dpro.local", "'dpro.local' does not appear to be an IPv4 address"},
      {"nothing listens there", DEVICE_IP, os_message(ECONNREFUSED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Console console;
    console.answer("Select interface: ", menu_number("dpro0"));
    console.answer(QUESTION, "no");
    console.answer(MANUAL_PROMPT, c.typed);
    EXPECT_EQ(console.wait(), 1);
    // The mark was set when the address was typed, so this is everything printed from there to the
    // end, compared exactly.
    EXPECT_EQ(console.since_mark(), "\nConnecting to " + c.typed + ":49280...\n\nCONNECTION ERROR: " +
                                        c.want_message + "\n\n" + HINT + "\n");
  }
}

TEST_F(ConsoleProgram, TheDeviceClosesTheConnectionThenReconnect) {
  sim::DeviceSimulator device(DEVICE_IP, DPRO_PORT);
  Console console;
  connect_through_dpro0(console);
  if (HasFatalFailure()) return;
  // Start-up must be over before the connection is cut, or the cut could fall into the middle of
  // it.
  ASSERT_TRUE(device.wait_for_frames(3, BOUND));
  // Remembered so that the check after reconnecting does not depend on how many connections there
  // were before.
  const std::size_t accepted = device.connections_accepted();
  device.close_connections();

  // The receive thread notices the close by itself; status shows it once it has.
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + BOUND;
  // Asks again until the close has been noticed or the time is up. In the latter case the
  // comparison below fails and shows the last status.
  do {
    status = console.command("status");
  } while (status.find("Connected       : NO") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  // Without a connection the link line and its queries are missing, unlike in the status rows of
  // CommandTable.
  EXPECT_EQ(status, "\n" + EQUALS + "\n STATUS\n" + EQUALS +
                        "\nInterface       : dpro0\nLocal IP        : 169.254.105.31\n"
                        "DPRO IP         : 169.254.217.249\nDPRO Port       : 49280\nConnected       : NO\n"
                        "RX monitor      : OFF\n" +
                        EQUALS + "\n\n");

  device.clear_frames();
  EXPECT_EQ(console.command("i1 hpf on"), "ERROR: DPRO is not connected.\n");
  EXPECT_EQ(device.frame_count(), 0u);

  const std::string reconnect = console.command("reconnect");
  EXPECT_EQ(reconnect.rfind("\nConnecting to 169.254.217.249:49280...\n\nCONNECTED\n" + DASHES +
                                "\nLocal  : 169.254.105.31:",
                            0),
            0u)
      << reconnect;
  // Ending with the second link query shows that reconnecting goes through the start-up queries
  // again.
  EXPECT_THAT(reconnect, ::testing::EndsWith(tx(q(PARAM_LINK, 2)) + "\n"));
  // Exactly one more: reconnecting goes straight to the known address without probing first.
  EXPECT_EQ(device.connections_accepted(), accepted + 1);
  EXPECT_THAT(console.command("status"), HasSubstr("Input link: OFF | Output link: OFF\n\n" + EQUALS));
  EXPECT_THAT(console.command("i1 hpf on"), ::testing::EndsWith(tx(q(PARAM_HPF, 1)) + "\n"));
  EXPECT_EQ(device.value(PARAM_HPF, 1), 1);
  EXPECT_EQ(console.quit("quit"), "\nDisconnected.\n\n");
  EXPECT_EQ(console.wait(), 0);
}

TEST_F(ConsoleProgram, EndOfInputOrCtrlCAtThePromptEndNormally) {
  for (const std::string keys : {"\x03", "\x04"}) {
    // The keys are control characters that would not be visible in a failure message.
    SCOPED_TRACE(keys == "\x03" ? "Ctrl+C" : "Ctrl+D");
    sim::DeviceSimulator device(DEVICE_IP, DPRO_PORT);
    Console console;
    connect_through_dpro0(console);
    if (HasFatalFailure()) return;
    console.type(keys);
    // Both end with status 0 here, unlike at the interface prompt, where they give 1 and 130.
    EXPECT_EQ(console.wait(), 0);
    EXPECT_FALSE(console.killed_by_signal());
    EXPECT_THAT(console.screen(), ::testing::EndsWith("> \n\nDisconnected.\n\n"));
    EXPECT_TRUE(device.wait_until([&] { return device.connections_open() == 0; }, BOUND));
  }
}

TEST_F(ConsoleProgram, CtrlCWhileACommandRunsEndsTheProgramByTheInterrupt) {
  sim::DeviceSimulator device(DEVICE_IP, DPRO_PORT);
  Console console;
  connect_through_dpro0(console);
  if (HasFatalFailure()) return;
  // The device never answers the gain write: the command waits for its confirmation.
  device.add_fault({sim::Fault::Kind::silent, PARAM_GAIN, 1, 0, 0});
  console.type("i1 gain 24\n");
  // Waiting for the log line of the write makes sure that Ctrl+C comes while the command is
  // waiting for the answer, not before it has started.
  console.expect(tx(w(PARAM_GAIN, 1, DATATYPE_GAIN, 8)) + "\n");
  const auto start = std::chrono::steady_clock::now();
  console.type("\x03");
  EXPECT_EQ(console.wait(), 130);
  EXPECT_TRUE(console.killed_by_signal());
  // The limit lies below the 3 seconds, so a program that took the interrupt only after its wait
  // would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "before the 3 s confirmation wait ran out";
  // The mark stands behind the log line of the write, so even the usual farewell would show up
  // here.
  EXPECT_EQ(console.since_mark(), "") << "nothing further is printed";
  EXPECT_TRUE(device.wait_until([&] { return device.connections_open() == 0; }, BOUND));
}

// The state letter of a process ("T" while stopped).
std::string process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // The extra parentheses around the first argument keep the compiler from reading this as a
  // function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line has the form "42 (name) T ...", and the name may itself contain blanks and
  // parentheses. The last ')' is therefore the reliable place, and the state stands two characters
  // behind it.
  const std::size_t after_name = text.rfind(')');
  // Gives "" when the file could not be read, for instance because the process is gone.
  return after_name == std::string::npos || after_name + 2 >= text.size() ? "" : text.substr(after_name + 2, 1);
}

TEST_F(ConsoleProgram, ALineThatComesWithCtrlCAtThePromptIsNotRun) {
  sim::DeviceSimulator device(DEVICE_IP, DPRO_PORT);
  Console console;
  connect_through_dpro0(console);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(device.wait_for_frames(3, BOUND));
  // Waiting first and clearing afterwards leaves the count at 0, so any later frame can only come
  // from the typed line.
  device.clear_frames();
  // Held still while the line is typed and Ctrl+C sent, the program finds both at once when
  // it goes on. The interrupt goes to the thread at the prompt, so that it is taken there.
  ASSERT_EQ(::kill(console.pid(), SIGSTOP), 0);
  // The stop signal takes effect some time after kill returns. Typing earlier could let the
  // program read the line before the interrupt is there.
  ASSERT_TRUE(testing::eventually([&] { return process_state(console.pid()) == "T"; }));
  console.type("i1 hpf on\n");
#ifdef __linux__
  // The main thread has the process id as its thread id, so passing the pid twice picks that
  // thread. With kill the system could choose any thread that does not block the signal.
  ASSERT_EQ(::syscall(SYS_tgkill, console.pid(), console.pid(), SIGINT), 0);
#else
  ASSERT_EQ(::kill(console.pid(), SIGINT), 0);
#endif
  ASSERT_EQ(::kill(console.pid(), SIGCONT), 0);
  EXPECT_EQ(console.wait(), 0);
  EXPECT_FALSE(console.killed_by_signal());
  EXPECT_THAT(console.screen(), ::testing::EndsWith("> \n\nDisconnected.\n\n"));
  EXPECT_TRUE(device.wait_until([&] { return device.connections_open() == 0; }, BOUND));
  EXPECT_EQ(device.frame_count(), 0u) << "the line was run";
  EXPECT_EQ(device.value(PARAM_HPF, 1), 0);
}

TEST_F(ConsoleProgram, ALineOfSeveralMegabytesIsOneAnswer) {
  // Through a pipe, as a script gives it: a terminal would cut the line at 4096 bytes.
  testing::ChildProcess console({testing::build_path("lumivane-console")});
  // 8u << 20 is 8388608 digits. If the program took the line in pieces, each piece would be an
  // answer of its own and bring another refusal.
  console.write_stdin(std::string(8u << 20, '7') + "\n");
  // Makes the second prompt meet the end of input, which ends the program with status 1.
  console.close_stdin();
  EXPECT_EQ(console.wait(BOUND), 1);
  // The two line ends in front tie the match to the first prompt, so exactly one refusal is
  // allowed.
  EXPECT_THAT(console.out(), ::testing::EndsWith("\n\nSelect interface: Invalid interface selection.\n"
                                                 "Select interface: NETWORK ERROR: \n"));
}

TEST_F(ConsoleProgram, CtrlCDuringTheLinkLocalSweepEndsOnlyTheSweep) {
  struct Case {
    std::string name;
    std::string answer;
    bool device_far_away;
  };
  const std::vector<Case> cases = {
      {"a device found before the interrupt is used", "", true},
      {"nothing found: the manual prompt follows", "Yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer because only one case has a device. It goes away with the round, so the next
    // case finds nothing at that address.
    std::unique_ptr<sim::DeviceSimulator> far;
    if (c.device_far_away) far = std::make_unique<sim::DeviceSimulator>(FAR_DEVICE_IP, DPRO_PORT);
    Console console;
    console.answer("Select interface: ", menu_number("dpro0"));
    console.answer(QUESTION, c.answer);
    console.expect("\nScanning IPv4 link-local network 169.254.0.0/16...\nThis can take a little while.\n\n");
    // The interrupt may come only after the device has been found, or the case would turn into the
    // other one.
    if (c.device_far_away) console.expect("\n*** Possible DPRO found: 169.254.1.5:49280 ***\n\n");
    std::this_thread::sleep_for(1500ms);  // silent addresses go on being probed
    // The interrupt belongs to the sweep alone: what was found so far is kept, and the program
    // goes on as if the sweep had finished.
    console.type("\x03");
    console.expect("\nDiscovery interrupted.\n");
    if (c.device_far_away) {
      console.expect("\nUsing DPRO: 169.254.1.5:49280\n\nConnecting to 169.254.1.5:49280...\n\nCONNECTED\n");
      ASSERT_TRUE(console.at_prompt("> "));
      EXPECT_TRUE(far->wait_for_frames(3, BOUND));
      EXPECT_EQ(console.quit("q"), "\nDisconnected.\n\n");
      EXPECT_EQ(console.wait(), 0);
    } else {
      console.expect("\nNo DPRO automatically discovered.\n\n");
      console.answer(MANUAL_PROMPT, "");
      EXPECT_EQ(console.wait(), 1);
      EXPECT_THAT(console.screen(), ::testing::EndsWith(MANUAL_PROMPT + "No DPRO selected.\n"));
    }
    // Checked in both cases: the interrupt was used up by the sweep and did not end the program
    // later.
    EXPECT_FALSE(console.killed_by_signal());
    EXPECT_EQ(console.error_output(), "");
  }
}

}  // namespace
}  // namespace lumivane
