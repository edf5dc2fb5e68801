// A burst of connections larger than the kernel's accept queue. macOS caps that queue at 128
// (kern.ipc.somaxconn); the private test network is given the same cap, which Linux keeps per
// network namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/load/load_clients.hpp"
#include "ui/backend/controller_service.hpp"
#include "ui/common/descriptor_limit.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/fd.hpp"
#include "ui/run/http_server.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using namespace lumivane::testing;

constexpr int ACCEPT_QUEUE = 128;

bool in_test_network() {
  const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
  return inside != nullptr && std::string(inside) == "1";
}

// Only ever inside the namespace that scripts/with-test-network made for this binary.
void cap_accept_queue(int size) {
  std::ofstream("/proc/sys/net/core/somaxconn") << size << "\n";
}

int accept_queue_cap() {
  int size = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> size;
  return size;
}

// Handshakes this namespace dropped because a listener's accept queue was full: each such
// client tries again only after a second or more. Recorded, not asserted: on a loaded machine
// the serving thread may wait for a core longer than 128 handshakes take.
long listen_overflows() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::stol(value);
    }
  }
  return -1;
}

// A burst of connections far larger than the accept queue, sent while the serving loop is held
// or while it serves: the handshakes the full queue dropped are retried by their clients (after
// 1, 3, 7 s), the server empties its queue as fast as they come, and every client is answered.
TEST(HttpServerQueue, ABurstLargerThanTheAcceptQueueIsServedWhole) {
  if (!in_test_network()) GTEST_SKIP() << "sets the accept queue's cap: only inside the test network";
  cap_accept_queue(ACCEPT_QUEUE);
  ASSERT_EQ(accept_queue_cap(), ACCEPT_QUEUE);
  raise_descriptor_limit();
  struct Case {
    const char* name;
    bool serving_during_burst;
  };
  const Case cases[] = {
      {"the loop starts once the burst is sent", false},
      {"the loop serves while the burst comes", true},
  };
  constexpr int BURST = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = ControllerService::create(true, {});
    HttpServer server(0, make_handler(service, "token"));
    std::thread loop;
    if (c.serving_during_burst) loop = std::thread([&] { server.serve_forever(); });
    const long overflows_before = listen_overflows();
    std::vector<FileDescriptor> clients;
    std::vector<pollfd> waits;
    for (int i = 0; i < BURST; ++i) {
      FileDescriptor fd = open_socket(SOCK_STREAM, Blocking::no);
      ASSERT_TRUE(fd);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(server.port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      waits.push_back({fd.get(), POLLOUT, 0});
      clients.push_back(std::move(fd));
    }
    if (!c.serving_during_burst) loop = std::thread([&] { server.serve_forever(); });
    int connected = 0;
    // Long enough for the retries of dropped handshakes at 1, 3 and 7 s.
    eventually(
        [&] {
          ::poll(waits.data(), waits.size(), 0);
          connected = 0;
          for (const auto& w : waits) connected += (w.revents & POLLOUT) != 0;
          return connected == BURST;
        },
        20s);
    EXPECT_EQ(connected, BURST);
    ::testing::Test::RecordProperty(c.serving_during_burst ? "overflows_serving" : "overflows_held",
                                    static_cast<int>(listen_overflows() - overflows_before));

    const std::string request =
        "GET /api/meters HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
    int answered = 0;
    for (auto& fd : clients) {
      const int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      timeval limit{10, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::send(fd.get(), request.data(), request.size(), send_flags());
      char head[12] = {};
      answered += ::recv(fd.get(), head, sizeof head, MSG_WAITALL) == sizeof head &&
                  status_of(std::string(head, 12)) == 200;
    }
    EXPECT_EQ(answered, BURST);
    server.shutdown();
    loop.join();
    service->close();
  }
}

}  // namespace
}  // namespace lumivane
