// A launcher port that another program holds on every address, and a launcher started again
// right after Ctrl+C. Inside the private test network: the listener on every address reaches
// no interface but this namespace's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/run/wildcard_port.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using testing::build_path;
using testing::ChildProcess;

bool in_test_network() {
  const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
  return inside != nullptr && std::string(inside) == "1";
}

// Another program listening on every address of the namespace, at a port the system chose.
struct WildcardHolder {
  WildcardHolder() : child({build_path("dpro-sim"), "--listen", "0.0.0.0", "--port", "0", "--quiet"}) {
    if (!child.wait_for_output("\n", 10s)) throw std::runtime_error("dpro-sim did not start: " + child.err());
    const std::string& out = child.out();
    const auto colon = out.rfind(':');
    port = std::stoi(out.substr(colon + 1));
  }
  ~WildcardHolder() {
    child.signal(SIGTERM);
    child.wait(10s);
  }
  ChildProcess child;
  int port = 0;
};

// A launcher with data of its own, never the user's.
struct Launcher {
  explicit Launcher(std::vector<std::string> args) {
    args.insert(args.begin(), build_path("lumivane"));
    child = std::make_unique<ChildProcess>(
        args, std::vector<std::string>{"LUMIVANE_DATA_DIR=" + (data.path() / "data").string()});
  }
  testing::TempDir data;
  std::unique_ptr<ChildProcess> child;
};

// A loopback port that nothing holds now.
int free_port() {
  FileDescriptor sock = open_socket(SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Connections of `port` in TIME_WAIT, where the platform lists them.
int waiting_connections(int port) {
  int count = 0;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "06" && std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

int port_of(const std::string& out) {
  const auto at = out.find("http://127.0.0.1:");
  return at == std::string::npos ? 0 : std::stoi(out.substr(at + 17));
}

TEST(WildcardPort, HeldOnlyWhileAnotherProgramHoldsEveryAddress) {
  if (!in_test_network()) GTEST_SKIP() << "listens on every address: only inside the test network";
  const int nothing = free_port();
  EXPECT_FALSE(wildcard_port_held(nothing)) << "a port nobody holds";
  {
    WildcardHolder holder;
    EXPECT_TRUE(wildcard_port_held(holder.port)) << "another program listens on every address";
  }
}

TEST(LauncherOnAHeldPort, AnotherProgramOnEveryAddressMakesThePortOccupied) {
  if (!in_test_network()) GTEST_SKIP() << "listens on every address: only inside the test network";
  WildcardHolder holder;
  const std::string port = std::to_string(holder.port);
  for (const bool demo : {false, true}) {
    SCOPED_TRACE(demo ? "demo" : "device");
    Launcher launcher(demo ? std::vector<std::string>{"--demo", "--port", port}
                           : std::vector<std::string>{"--port", port});
    EXPECT_EQ(launcher.child->wait(10s), 1);
    EXPECT_EQ(launcher.child->err(), "Port " + port +
                                         " is occupied by another app or a different UI mode. Try --port " +
                                         std::to_string(holder.port + 1) + ".\n");
    EXPECT_EQ(launcher.child->out(), "");
  }
}

TEST(LauncherOnAHeldPort, ARestartRightAfterCtrlCBindsThePortAgain) {
  if (!in_test_network()) GTEST_SKIP() << "counts the namespace's connections";
  Launcher first({"--demo", "--port", "0"});
  ASSERT_TRUE(first.child->wait_for_output("Press Ctrl+C to stop.\n", 10s)) << first.child->err();
  const int port = port_of(first.child->out());
  ASSERT_GT(port, 0);
  // The server closes each answered connection first: its ends wait in TIME_WAIT.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(testing::get(port, "/api/state").status, 200);
  first.child->signal(SIGINT);
  ASSERT_EQ(first.child->wait(10s), 0);
  ASSERT_GT(waiting_connections(port), 0) << "no connection of the port waits in TIME_WAIT";
  // Where the launcher asks first whether another program holds every address (macOS).
  EXPECT_FALSE(wildcard_port_held(port)) << "our own connections in TIME_WAIT count as a holder";

  Launcher again({"--demo", "--port", std::to_string(port)});
  ASSERT_TRUE(again.child->wait_for_output("Press Ctrl+C to stop.\n", 10s)) << again.child->err();
  EXPECT_EQ(port_of(again.child->out()), port);
  EXPECT_EQ(testing::get(port, "/api/state").status, 200);
  EXPECT_GT(waiting_connections(port), 0) << "the restart came before the old connections ended";
  again.child->signal(SIGINT);
  EXPECT_EQ(again.child->wait(10s), 0);
  EXPECT_EQ(again.child->err(), "");
}

}  // namespace
}  // namespace lumivane
