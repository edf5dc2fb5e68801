// lumivane-ctl run as a user runs it, against a real launcher on loopback: in demo mode, and
// in device mode against the simulated device inside the private test network (host side
// 169.254.105.31, device side 169.254.217.249). Each test binary has a network namespace of
// its own, so the launcher may take its default port.

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/sse_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/json.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::Fault;
using testing::ChildProcess;

// Longest wait for the launcher to announce itself and for a started program to end.
constexpr auto BOUND = 30s;
// The exact line expected on standard error, newline included, when a change is refused because a
// job is running.
constexpr const char* BUSY = "Another operation is in progress. Please wait.\n";
// The fixed text a timed-out job is answered with. The device tests tell it apart from the job's
// own message in the state's "error": standard error must carry the latter, and the JSON "error"
// field of a stopped recall this one.
constexpr const char* TIMEOUT_TEXT =
    "The device is taking longer than expected. Check its connection before retrying.";

// An unset variable and any value other than "1" both count as outside, so tests that need the
// private network or the default port are skipped there.
bool in_test_network() {
  const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
  return inside != nullptr && std::string(inside) == "1";
}

// What one finished run left behind. A status of -1 means no exit status was obtained, and no test
// expects that value.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The launcher as a user starts it, with its presets in a folder of this test's own.
class Launcher {
 public:
  // Starts the launcher and returns once it has printed its stop hint, so a test can send requests
  // straight away. The options follow the program path unchanged. With "--port 0" the system picks
  // the port, which is then read back from the printed address.
  explicit Launcher(std::vector<std::string> options) {
    std::vector<std::string> argv = {testing::build_path("lumivane")};
    argv.insert(argv.end(), options.begin(), options.end());
    child_.emplace(argv, std::vector<std::string>{"LUMIVANE_DATA_DIR=" + data_.path().string()});
    // A throw here skips ~Launcher, as the constructor has not finished, but the members already
    // built are still destroyed.
    if (!child_->wait_for_output("Press Ctrl+C to stop.", BOUND)) {
      throw std::runtime_error("the launcher did not start: " + child_->out() + child_->err());
    }
    const std::string& out = child_->out();
    const auto at = out.find("http://127.0.0.1:") + 17;
    port_ = std::stoi(out.substr(at));
  }
  ~Launcher() {
    // Interrupts the launcher as Ctrl+C would and gives it up to 10 seconds to end before the
    // members, its data folder among them, are destroyed.
    child_->signal(SIGINT);
    child_->wait(10s);
  }
  int port() const { return port_; }

  // Makes a new request on each call, so the result is a copy of that moment. Call it again after
  // a command to see what the command changed.
  Json state() const { return parse_json_text(testing::get(port_, "/api/state").body); }
  // The token the page's configuration hands out. save_preset has to send it with its POST.
  std::string token() const { return parse_json_text(testing::get(port_, "/api/config").body)["token"]; }

  // Saves a preset as the page does.
  void save_preset(const std::string& name, int gain, bool phantom_2 = false) const {
    // The caller varies the name, input 1's gain in dB and input 2's phantom. The rest is fixed:
    // input 1 has no phantom, the outputs are linked and both levels are the device's raw 200,
    // which is -27.5 dB because 255 is 0 dB and a step is half a decibel.
    const Json preset = {
        {"name", name},
        {"saved_at", "2026-01-31T18:30:00Z"},
        {"device", nullptr},
        {"values",
         {{"inputs",
           {{{"channel", 1}, {"mode", 0}, {"pad", false}, {"phantom", false}, {"hpf", true}, {"gain", gain}},
            {{"channel", 2}, {"mode", 1}, {"pad", true}, {"phantom", phantom_2}, {"hpf", true}, {"gain", 0}}}},
          {"outputs",
           {{{"channel", 1}, {"mute", false}, {"level", 200}},
            {{"channel", 2}, {"mute", false}, {"level", 200}}}},
          {"input_link", false},
          {"output_link", true}}}};
    // The revision sent is always 0, which suits the tests here: each saves one preset in a
    // launcher whose data folder is new. A second save through the same launcher would send 0
    // again.
    const auto saved = testing::post(port_, "/api/presets/save", token(),
                                     dump_json(Json{{"revision", 0}, {"preset", preset}}));
    // Throws instead of using an EXPECT, since a recall test without its preset would fail later
    // with a misleading message.
    if (saved.status != 200) throw std::runtime_error("the preset was not saved: " + saved.body);
  }

 private:
  // Declared before child_ for two reasons: the constructor passes its path to the child, and
  // members are destroyed in reverse order, so the folder outlasts the process object that uses
  // it.
  testing::TempDir data_;
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

// Puts the port ahead of the caller's words, so they stay together in the order given. With no
// words the program gets the port alone, which the usage test relies on.
std::vector<std::string> ctl_argv(int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testing::build_path("lumivane-ctl"), "--port", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Waits for the end before it copies the two outputs, so that they are the whole text and not a
// part of it. The child must not be waiting for something the test still has to do, or the wait
// uses up its full bound.
Outcome finish(ChildProcess& child) {
  Outcome o;
  o.status = child.wait(BOUND).value_or(-1);
  o.out = child.out();
  o.err = child.err();
  return o;
}

// Runs one command from start to end. Tests that must act while a command is still running build a
// ChildProcess from ctl_argv and call finish later.
Outcome ctl(int port, const std::vector<std::string>& args) {
  ChildProcess child(ctl_argv(port, args));
  return finish(child);
}

// A port on which nothing listens: one the system just handed out and took back.
int free_port() {
  // The address is zero-initialised, so the bind asks for port 0 and the system chooses a free
  // one. getsockname then reads the choice back in network byte order. The descriptor closes on
  // return, and since the socket never listened, a connection to that port is refused.
  FileDescriptor fd = open_socket(SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Runs one table of commands against one launcher and checks status, standard output and standard
// error exactly. Status 0 goes with a value on standard output, status 1 with a message on
// standard error; with --json a refusal also appears as an object on standard output.
TEST(CtlProgram, EachExitStatusAgainstADemoLauncher) {
  Launcher launcher({"--demo", "--port", "0"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // In order: each row starts from what the rows before it left. The demo links the outputs.
  const Case cases[] = {
      {"a gain set and confirmed", {"set", "input", "1", "gain", "30"}, 0, "30 dB\n", ""},
      {"read back", {"get", "input", "1", "gain"}, 0, "30 dB\n", ""},
      {"a level in half decibels", {"set", "output", "2", "level", "-6.5"}, 0, "-6.5 dB\n", ""},
      {"the linked output took it too", {"get", "output", "1", "level"}, 0, "-6.5 dB\n", ""},
      {"line mode", {"set", "input", "2", "mode", "line"}, 0, "line\n", ""},
      {"PAD in line mode", {"set", "input", "2", "pad", "on"}, 0, "on\n", ""},
      {"linking the inputs would copy input 1's 48V over input 2",
       {"set", "link", "inputs", "on"},
       1,
       "",
       "Linking the inputs switches 48V on for input 2: add --phantom-ok to allow it.\n"},
      {"nothing was sent", {"get", "link", "inputs"}, 0, "off\n", ""},
      {"link the inputs", {"set", "link", "inputs", "on", "--phantom-ok"}, 0, "on\n", ""},
      {"as JSON",
       {"--json", "get", "input", "2", "gain"},
       0,
       R"({"control": "input 2 gain", "value": 30, "text": "30 dB"})"
       "\n",
       ""},
      {"the service refuses a gain between steps",
       {"set", "input", "1", "gain", "31"},
       1,
       "",
       "Gain must be 0\u201366 dB in 3 dB steps.\n"},
      {"a refusal as JSON too",
       {"--json", "set", "input", "1", "gain", "69"},
       1,
       R"({"error": "Gain must be 0\u201366 dB in 3 dB steps."})"
       "\n",
       "Gain must be 0\u201366 dB in 3 dB steps.\n"},
      {"a level the device has no step for",
       {"set", "output", "1", "level", "3"},
       1,
       "",
       "Output level must be -127.5\u20130 dB in 0.5 dB steps.\n"},
      {"no such preset", {"recall", "Nobody"}, 1, "", "No preset is named \u201cNobody\u201d.\n"},
  };
  // The rows share state, so moving or removing one changes what later rows see. Input 2's gain
  // reads 30 in the JSON row because row one set input 1 to 30 and linking the inputs copied it
  // over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = ctl(launcher.port(), c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // The refused changes left the confirmed values alone.
  EXPECT_EQ(launcher.state()["snapshot"]["inputs"][0]["gain"], 30);
}

// The preset switches phantom on for input 2. Without the option the recall must fail and leave
// the whole snapshot as it was; with it the same recall goes through.
TEST(CtlProgram, ARecallThatSwitches48VOnNeedsPhantomOk) {
  Launcher launcher({"--demo", "--port", "0"});
  launcher.save_preset("Hot mics", 24, true);
  // Taken after the save and before the first recall, so that a later difference can come from a
  // recall alone.
  const Json before = launcher.state()["snapshot"];
  const std::string refusal =
      "Recalling \u201cHot mics\u201d switches 48V on for input 2: add --phantom-ok to allow it.";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // Both rows expect the same refusal on standard error; --json adds it to standard output as an
  // object, where plain text leaves that empty.
  const Case refused[] = {
      {"as text", {"recall", "Hot mics"}, ""},
      {"as JSON", {"--json", "recall", "Hot mics"}, dump_json(Json{{"error", refusal}}) + "\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Outcome o = ctl(launcher.port(), c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, refusal + "\n");
    EXPECT_EQ(launcher.state()["snapshot"], before);
  }
  // Runs on the launcher that refused twice, which also shows that the refusals left nothing
  // behind that would block an agreed recall.
  const Outcome agreed = ctl(launcher.port(), {"recall", "Hot mics", "--phantom-ok"});
  EXPECT_EQ(agreed.status, 0) << agreed.err;
  EXPECT_EQ(launcher.state()["snapshot"]["inputs"][1]["phantom"], true);
}

// Covers a value that is no number, an input that does not exist, an unknown command and no
// command at all. These are status 2, apart from the status 1 of a well-formed request that is
// turned down.
TEST(CtlProgram, AUsageMistakeIsStatus2AndSendsNothing) {
  Launcher launcher({"--demo", "--port", "0"});
  const Json before = launcher.state()["snapshot"];
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"set", "input", "1", "gain", "loud"}, {"set", "input", "3", "gain", "24"}, {"frobnicate"}, {}}) {
    const Outcome o = ctl(launcher.port(), args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("lumivane-ctl: error: "), std::string::npos) << o.err;
    // A mistaken word is one line; only nothing at all asked for brings the whole usage.
    if (args.empty()) {
      EXPECT_NE(o.err.find("Usage: lumivane-ctl"), std::string::npos) << o.err;
    } else {
      // Exactly one newline, together with the ending checked next, means that the hint to --help
      // sits on the error line itself.
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      EXPECT_TRUE(o.err.ends_with(" (see lumivane-ctl --help)\n")) << o.err;
    }
  }
  // Compared once after the loop: a change made by one of the mistaken commands would still show
  // here.
  EXPECT_EQ(launcher.state()["snapshot"], before);
  // Asking for help is no mistake: status 0, and the usage goes to standard output, where the
  // empty command had it on standard error.
  const Outcome help = ctl(launcher.port(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: lumivane-ctl"), std::string::npos);
}

// A read, a change and the state command must all report the missing launcher in the same way,
// with nothing on standard output that a script could take for a value.
TEST(CtlProgram, NothingListeningIsStatus3) {
  const int port = free_port();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"get", "input", "1", "gain"}, {"set", "input", "1", "gain", "24"}, {"state"}}) {
    const Outcome o = ctl(port, args);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "No Lumivane is answering on port " + std::to_string(port) + ".\n");
  }
}

// Another program's web server on the port: it answers, but not as Lumivane.
TEST(CtlProgram, AnotherProgramOnThePortIsStatus3) {
  // The test plays the web server itself on one plain socket, in step with the child: listen,
  // start the command, accept, read, answer, close, then collect the result.
  FileDescriptor listener = open_socket(SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Has to come before the child starts. From here on the kernel queues a connection, so it does
  // not matter whether the command connects before or after accept is called.
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ChildProcess get(ctl_argv(port, {"get", "input", "1", "gain"}));
  FileDescriptor client(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(client);
  char request[4096];
  // The request is read although its content is not checked: closing a TCP socket with unread data
  // resets the connection, and the answer could be lost with it.
  ASSERT_GT(::recv(client.get(), request, sizeof request, 0), 0);
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>Router setup</html>";
  ::send(client.get(), answer.data(), answer.size(), 0);
  // The answer has no Content-Length, so under HTTP/1.0 the close is what marks the end of its
  // body. Without it the command could go on waiting.
  client.reset();
  const Outcome o = finish(get);
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "What answers on port " + std::to_string(port) + " is not Lumivane.\n");
}

// Here --json follows the command word, while other tests put it first; both places are accepted.
TEST(CtlProgram, StateAsJsonIsTheServicesOwnRecord) {
  Launcher launcher({"--demo", "--port", "0"});
  const Outcome o = ctl(launcher.port(), {"state", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const Json record = parse_json_text(o.out);
  // A second request, made after the command has ended. The snapshot is compared in full because
  // nothing changes it between the two; the list of events is only checked for being there.
  const Json served = launcher.state();
  EXPECT_EQ(record["snapshot"], served["snapshot"]);
  EXPECT_EQ(record["connected"], true);
  EXPECT_TRUE(record.contains("events"));
}

// Watches the event stream while a command makes a change, because the source of a change is told
// in the log entry and not in the command's output.
TEST(CtlProgram, ItsChangesAreLoggedAsFromTheCommandLine) {
  Launcher launcher({"--demo", "--port", "0"});
  testing::SseClient stream(launcher.port());
  ASSERT_TRUE(stream.read_head());
  // Waiting for the first state event makes sure the stream is being served before the change is
  // made. Otherwise the log entry could be sent before anyone listens.
  ASSERT_TRUE(stream.next_of("state"));
  ASSERT_EQ(ctl(launcher.port(), {"set", "input", "2", "gain", "36"}).status, 0);
  const auto log = stream.next_of("log");
  ASSERT_TRUE(log);
  const Json entry = parse_json_text(log->data);
  EXPECT_EQ(entry["text"], "Input 2 \u00b7 gain \u2192 36 dB \u00b7 demo");
  EXPECT_EQ(entry["source"], "cli");
}

TEST(CtlProgram, TheExampleShellScriptRunsToItsEnd) {
  if (!in_test_network()) GTEST_SKIP() << "the example uses the default port, free only in a test network";
  // No port is given, so the launcher takes its default, which the next line checks to be 8767.
  // The script is passed no port and has to find the launcher there.
  Launcher launcher({"--demo"});
  ASSERT_EQ(launcher.port(), 8767);
  launcher.save_preset("Soundcheck A", 24);
  // The folder of the built lumivane-ctl goes first, so that the script runs this build even if
  // another is installed. The rest of PATH stays for the shell's own tools.
  const std::string path = std::string("PATH=") +
                           fs::path(testing::build_path("lumivane-ctl")).parent_path().string() + ":" +
                           std::getenv("PATH");
  ChildProcess script({"/bin/sh", testing::source_path("examples/soundcheck.sh")}, {path});
  const Outcome o = finish(script);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "Recalled \u201cSoundcheck A\u201d: 5 changes applied.\n"
            "Vocal preamp at 30 dB, output 1 at -6 dB\n");
  // The preset has gain 24, no phantom and level 200 for these channels, so 30, true and 243 show
  // that the script's own steps took effect after the recall. Level 243 is 12 half-decibel steps
  // below 255, thus the -6 dB it prints.
  const Json snapshot = launcher.state()["snapshot"];
  EXPECT_EQ(snapshot["inputs"][0]["gain"], 30);
  EXPECT_EQ(snapshot["inputs"][0]["phantom"], true);
  EXPECT_EQ(snapshot["outputs"][0]["level"], 243);
}

// The launcher in device mode, connected by lumivane-ctl to the simulated device.
class CtlDevice : public ::testing::Test {
 protected:
  // Order matters: the simulator has to exist before the launcher is told to connect to it. A skip
  // or a failed ASSERT in here keeps the test body from running, so the bodies may use both
  // pointers without a check.
  void SetUp() override {
    if (!in_test_network()) GTEST_SKIP() << "needs scripts/with-test-network";
    sim_ = std::make_unique<sim::DeviceSimulator>(testing::DEVICE_IP);
    launcher_ = std::make_unique<Launcher>(std::vector<std::string>{"--port", "0"});
    const Outcome connected = ctl(port(), {"connect", testing::HOST_IP, testing::DEVICE_IP});
    ASSERT_EQ(connected.status, 0) << connected.err;
    ASSERT_EQ(connected.out,
              std::string("connected to ") + testing::DEVICE_IP + " via " + testing::HOST_INTERFACE + "\n");
  }
  int port() const { return launcher_->port(); }

  // Declared before launcher_, so it is destroyed after it: the launcher stops while its device is
  // still there.
  std::unique_ptr<sim::DeviceSimulator> sim_;
  std::unique_ptr<Launcher> launcher_;
};

// Compares what the command prints with what the simulator holds, so a value that was printed but
// never written would be noticed.
TEST_F(CtlDevice, ASetIsConfirmedByTheDevice) {
  const Outcome set = ctl(port(), {"set", "input", "1", "gain", "24"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "24 dB\n");
  EXPECT_EQ(sim_->value(0x04, 1), 8);  // 24 dB is gain step 8
  const Outcome level = ctl(port(), {"set", "output", "2", "level", "-6"});
  EXPECT_EQ(level.status, 0) << level.err;
  // (255 - 243) x 0.5 dB = 6 dB below full level.
  EXPECT_EQ(sim_->value(0x07, 2), 243);
  EXPECT_EQ(ctl(port(), {"get", "output", "2", "level"}).out, "-6 dB\n");
  const Outcome gone = ctl(port(), {"disconnect"});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "disconnected\n");
  // The launcher still answers, so a missing device is status 1 with a message; status 3 is for a
  // missing launcher.
  const Outcome get = ctl(port(), {"get", "input", "1", "gain"});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.err, "Not connected to a device.\n");
}

TEST_F(CtlDevice, ASecondChangeDuringAJobIsRefusedAsBusy) {
  // Holds back the reply to input 1's gain, which keeps the first job open long enough for a
  // second command to meet it.
  sim_->add_fault({Fault::Kind::delay, 0x04, 1, 1500, 0});
  ChildProcess slow(ctl_argv(port(), {"set", "input", "1", "gain", "30"}));
  // Without this wait the second command might arrive before the first job has begun, and would
  // then be accepted.
  ASSERT_TRUE(testing::eventually([&] { return launcher_->state()["busy"] == "set"; }, 10s));
  const Outcome second = ctl(port(), {"set", "output", "1", "mute", "on"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, BUSY);
  // The refusal must not disturb the running job, so the first command is still expected to end
  // with its value confirmed.
  const Outcome first = finish(slow);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "30 dB\n");
  EXPECT_EQ(sim_->value(0x05, 1), 0);  // the refused mute never reached the device
}

// The same failing recall is run twice, once for each output form. Both must exit with 1 and name
// the failed control, the reason and what the device holds now.
TEST_F(CtlDevice, ARecallThatStopsPrintsItsWholeReport) {
  launcher_->save_preset("Soundcheck A", 30);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"as text", {"recall", "Soundcheck A"}}, {"as JSON", {"--json", "recall", "Soundcheck A"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Input 1's gain write is answered with another value: the device takes it unconfirmed.
    sim_->clear_faults();
    // Back to 0 dB for each round. The first round leaves the device at the preset's own 30 dB,
    // which would give the second no gain to change.
    sim_->set_value(0x04, 1, 0);
    // The echo says step 9, which is 27 dB, where 30 dB is step 10. The mismatch stops the recall
    // although the device has taken the value, hence the 30 in the report of what it holds.
    sim_->add_fault({Fault::Kind::echo_value, 0x04, 1, 9, 0});
    const Outcome o = ctl(port(), c.args);
    EXPECT_EQ(o.status, 1);
    const Json error = launcher_->state()["error"];
    ASSERT_TRUE(error.is_string());
    EXPECT_EQ(o.err, error.get<std::string>() + "\n");  // the device's own words
    // Works because the JSON row has the option as its first word.
    if (c.args[0] == "--json") {
      const Json answer = parse_json_text(o.out);
      // The two channels differ on purpose: the JSON carries the fixed text, while standard error
      // has the job's own message from the state.
      EXPECT_EQ(answer["error"], TIMEOUT_TEXT);
      EXPECT_EQ(answer["failed"]["control"], "input.1.gain");
      EXPECT_EQ(answer["failed"]["device_holds"], 30);
      EXPECT_TRUE(answer["applied"].is_array());
      EXPECT_TRUE(answer["not_applied"].is_array());
    } else {
      EXPECT_TRUE(o.out.starts_with("Recall of \u201cSoundcheck A\u201d stopped: ")) << o.out;
      EXPECT_NE(o.out.find("\nfailed: input 1 gain 0 dB \u2192 30 dB: " + error.get<std::string>() + "\n"),
                std::string::npos)
          << o.out;
      EXPECT_NE(o.out.find("\nthe device holds input 1 gain 30 dB\n"), std::string::npos) << o.out;
    }
  }
}

TEST_F(CtlDevice, AnUnconfirmedSetFailsWithTheDevicesOwnWords) {
  // The device sends no echo for this write, so the change cannot be confirmed and no value may be
  // printed.
  sim_->add_fault({Fault::Kind::no_echo, 0x04, 1, 0, 0});
  const Outcome o = ctl(port(), {"set", "input", "1", "gain", "30"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The answer was the fixed time-out text; the job's own message is in the state.
  const Json error = launcher_->state()["error"];
  ASSERT_TRUE(error.is_string());
  // Makes sure the two messages really differ. If they were equal, the last check could not tell
  // which one the command printed.
  EXPECT_NE(error.get<std::string>(), TIMEOUT_TEXT);
  EXPECT_EQ(o.err, error.get<std::string>() + "\n");
}

}  // namespace
}  // namespace lumivane
