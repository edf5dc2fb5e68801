// Runs inside the private test network: dpro0 169.254.105.31 (host) <-> dpro1 169.254.217.249.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_network.hpp"
#include "ui/common/clock.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/controller/interface_socket.hpp"
#include "ui/controller/tcp_socket.hpp"

namespace lumivane {
namespace {

using testing::DEVICE_IP;
using testing::HOST_IP;

// Inside the link-local range of dpro0, held by nobody: ARP is never answered.
constexpr const char* SILENT_IP = "169.254.1.1";

// Binds a TCP server to a port the kernel picks and leaves connections waiting in the backlog. The
// kernel completes handshakes there, so tcp_probe() can succeed before accept_and_read() runs, or
// without it.
class Listener {
 public:
  explicit Listener(const std::string& ip) : sock_(open_socket(SOCK_STREAM)) {
    const int on = 1;
    ::setsockopt(sock_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Port 0 lets the kernel choose a free port, which local_endpoint() reveals after the bind.
    const sockaddr_in addr = socket_address(ip, 0);
    if (::bind(sock_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(sock_.get(), 64) != 0) {
      throw std::runtime_error("cannot listen");
    }
    const std::string endpoint = local_endpoint(sock_.get());
    port_ = std::stoi(endpoint.substr(endpoint.find(':') + 1));
  }
  int port() const { return port_; }

  // Accepts the probe's connection and returns what it sent before closing (bounded wait).
  std::string accept_and_read() {
    pollfd waiting{sock_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 2000) != 1) return "<no connection>";
    FileDescriptor peer(::accept(sock_.get(), nullptr, nullptr));
    std::string got;
    char buffer[256];
    pollfd reading{peer.get(), POLLIN, 0};
    // The two seconds restart with each chunk. A timeout leaves the loop and adds the marker for a
    // connection left open, while a close or a receive error returns what arrived.
    while (::poll(&reading, 1, 2000) == 1) {
      const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got + "<still open>";
  }

 private:
  FileDescriptor sock_;
  int port_ = 0;
};

TEST(TcpProbe, AnswersByReachability) {
  Listener listener(DEVICE_IP);
  struct Case {
    std::string name;
    std::string local_ip;
    std::string remote_ip;
    int port;
    bool want;
  };
  const std::vector<Case> cases = {
      {"listening port", HOST_IP, DEVICE_IP, listener.port(), true},
      {"nobody listens: refused", HOST_IP, DEVICE_IP, DPRO_PORT, false},
      {"silent address", HOST_IP, SILENT_IP, DPRO_PORT, false},
      {"local address this host does not have: the bind fails", "169.254.200.200", DEVICE_IP, listener.port(),
       false},
      {"remote that is no IPv4 address", HOST_IP, "not-an-address", DPRO_PORT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp_probe(c.local_ip, c.remote_ip, c.port), c.want);
  }
}

TEST(TcpProbe, SendsNothingAndCloses) {
  Listener listener(DEVICE_IP);
  ASSERT_TRUE(tcp_probe(HOST_IP, DEVICE_IP, listener.port()));
  // An empty string means a connection came, carried no bytes and ended; either marker would fail
  // the comparison.
  EXPECT_EQ(listener.accept_and_read(), "");
}

TEST(TcpProbe, SilentAddressCostsTheConnectTimeout) {
  const double start = mono_now();
  EXPECT_FALSE(tcp_probe(HOST_IP, SILENT_IP));
  // The answer has to come from waiting out the timeout; 10 ms of slack covers clock and timer
  // rounding.
  EXPECT_GE(mono_now() - start, std::chrono::duration<double>(CONNECT_TIMEOUT).count() - 0.01);
}

TEST(TcpProbe, ManyProbesAtOnce) {
  Listener listener(DEVICE_IP);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Even t expects true from the listener's port, odd t false from DPRO_PORT. The 16 connections
  // nobody accepts fit in the backlog of 64.
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      const bool listening = t % 2 == 0;
      if (tcp_probe(HOST_IP, DEVICE_IP, listening ? listener.port() : DPRO_PORT) != listening) ++wrong;
    });
  }
  // The threads hold references to listener and wrong, so they are joined before wrong is read and
  // both go out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace lumivane
