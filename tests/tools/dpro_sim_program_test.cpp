// The dpro-sim program on loopback: its listening lines, its control channel and its answers.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/hex.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/fd.hpp"

namespace lumivane::testing {
namespace {

// One limit for each wait in these tests, so a hung program fails a test instead of blocking the
// run.
constexpr auto BOUND = std::chrono::seconds(10);

FileDescriptor connect_loopback(int port) {
  FileDescriptor sock(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect gives an empty descriptor, which the caller can test with ASSERT_TRUE.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return FileDescriptor();
  return sock;
}

// Reads until `done` says the text is complete; bounded.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + BOUND;
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    // Waiting in slices of 200 ms lets the loop check the deadline again even when nothing
    // arrives.
    if (::poll(&waiting, 1, 200) != 1) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A closed connection or an error ends the wait early, and the text read so far is returned
    // for the caller to judge.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

class Control {
 public:
  explicit Control(int port) : sock_(connect_loopback(port)) {}
  // Sends one command and returns the reply, with the listing lines an "ok N" announces.
  std::string ask(const std::string& line, bool listing = false) {
    // Commands on the control channel are single lines, so the line feed is what completes one.
    const std::string command = line + "\n";
    ::send(sock_.get(), command.data(), command.size(), send_flags());
    return read_until(sock_.get(), [listing](const std::string& text) {
      const auto end = text.find('\n');
      if (end == std::string::npos) return false;
      if (!listing || text.rfind("ok ", 0) != 0) return true;
      // The first line counts too: "ok 2" is complete after three line feeds. A reply that is not
      // "ok N", such as an error, is complete after one line.
      const std::size_t lines = std::stoul(text.substr(3, end - 3)) + 1;
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
  }

 private:
  FileDescriptor sock_;
};

const std::string GAIN_QUERY =
    "3b 01 00 1a 00 00 00 01 01 00 11 00 00 00 04 00 01 01 04 00 01 01 05 00 01 00 00";

TEST(DproSimProgram, ServesTheProtocolAndTheControlChannel) {
  // Port 0 lets the system choose free ports, so parallel runs do not collide; the chosen ones are
  // read from the program's output below. The --set option gives the gain of 8 that the first get
  // expects.
  ChildProcess sim({build_path("dpro-sim"), "--listen", "127.0.0.1", "--port", "0", "--control", "0", "--set",
                    "04 1 8", "--quiet"});
  // The output is copied after this wait and must by then hold both lines, so the test relies on
  // the device port being printed no later than the control line.
  ASSERT_TRUE(sim.wait_for_output("dpro-sim control on", BOUND)) << sim.err();
  std::smatch match;
  const std::string out = sim.out();
  ASSERT_TRUE(std::regex_search(out, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\n"))) << out;
  const int device_port = std::stoi(match[1]);
  ASSERT_TRUE(std::regex_search(out, match, std::regex("control on 127\\.0\\.0\\.1:(\\d+)\n"))) << out;
  Control control(std::stoi(match[1]));

  EXPECT_EQ(control.ask("get 04 1"), "ok 8\n");
  EXPECT_EQ(control.ask("set 0x04 1 9"), "ok\n");
  // The fault answers 3 for one query and leaves the stored 9 alone, hence the wanted values 3 and
  // then 9.
  EXPECT_EQ(control.ask("fault readback 04 1 3 1"), "ok\n");

  FileDescriptor device = connect_loopback(device_port);
  ASSERT_TRUE(device);
  const auto query = from_hex(GAIN_QUERY);
  for (int want : {3, 9}) {
    SCOPED_TRACE(want);
    ::send(device.get(), query.data(), query.size(), send_flags());
    // A reply to a gain query has 21 bytes with the value in the last one, at index 20.
    const std::string reply = read_until(device.get(), [](const std::string& t) { return t.size() >= 21; });
    ASSERT_EQ(reply.size(), 21u);
    EXPECT_EQ(static_cast<std::uint8_t>(reply[20]), want);
  }
  // The control channel is a separate connection, so the test waits until both frames are counted
  // before it lists them.
  EXPECT_EQ(control.ask("wait frames 2 5000"), "ok\n");
  EXPECT_EQ(control.ask("frames", true), "ok 2\n" + GAIN_QUERY + "\n" + GAIN_QUERY + "\n");
  EXPECT_EQ(control.ask("connections"), "ok 1 1\n");

  // This is the gain query with data type 04 in byte 22, where 05 belongs.
  const std::vector<std::uint8_t> wrong_type =
      from_hex("3b 01 00 1a 00 00 00 01 01 00 11 00 00 00 04 00 01 01 04 00 01 01 04 00 01 00 00");
  ::send(device.get(), wrong_type.data(), wrong_type.size(), send_flags());
  // A malformed frame counts as a frame as well, which makes it the third.
  EXPECT_EQ(control.ask("wait frames 3 5000"), "ok\n");
  const std::string malformed = control.ask("malformed", true);
  EXPECT_EQ(malformed.rfind("ok 1\n3b 01 00 1a", 0), 0u) << malformed;
  EXPECT_NE(malformed.find("data type 0x04 for parameter 0x04"), std::string::npos) << malformed;

  // The last four numbers are the level bytes: 36 is 0x24 and 255 is 0xff.
  EXPECT_EQ(control.ask("meters on 100 0 1 36 255"), "ok\n");
  const std::string notification =
      read_until(device.get(), [](const std::string& t) { return t.size() >= 43; });
  ASSERT_GE(notification.size(), 43u);
  // The levels are expected at offsets 39 to 42 of what arrives next, which also relies on the
  // malformed frame having had no reply. The length 4 is given because the text starts with a NUL.
  EXPECT_EQ(notification.substr(39, 4), std::string("\x00\x01\x24\xff", 4));

  // Bad commands get an error line and the channel stays usable, as the quit after them shows.
  EXPECT_EQ(control.ask("set 04 3 1"), "error no such parameter and channel\n");
  EXPECT_EQ(control.ask("bogus").rfind("error unknown command", 0), 0u);
  EXPECT_EQ(control.ask("quit"), "ok\n");
  EXPECT_EQ(sim.wait(BOUND), 0);
}

TEST(DproSimProgram, RefusesABadCommandLine) {
  struct Case {
    std::string name;  // why it is refused
    std::vector<std::string> args;
  };
  // Each row has to end the program with status 2 before it serves anything; 70000 is above the
  // highest port, 65535.
  const std::vector<Case> cases = {
      {"no address to listen on", {}},
      {"port out of range", {"--listen", "127.0.0.1", "--port", "70000"}},
      {"three level bytes", {"--listen", "127.0.0.1", "--levels", "1,2,3"}},
      {"unknown fault", {"--listen", "127.0.0.1", "--port", "0", "--fault", "wobble 04 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {build_path("dpro-sim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess sim(argv);
    EXPECT_EQ(sim.wait(BOUND), 2) << sim.err();
  }
}

TEST(DproSimProgram, StopsOnSigterm) {
  ChildProcess sim({build_path("dpro-sim"), "--listen", "127.0.0.1", "--port", "0"});
  // Without this wait the signal could arrive before the program handles it, and the default
  // action would kill it instead of giving status 0.
  ASSERT_TRUE(sim.wait_for_output("dpro-sim listening on", BOUND));
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(BOUND), 0);
  EXPECT_NE(sim.out().find("dpro-sim stopped"), std::string::npos);
}

}  // namespace
}  // namespace lumivane::testing
