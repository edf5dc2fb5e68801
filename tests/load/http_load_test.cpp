// The demo backend on loopback under many polling clients and hostile ones: answers keep
// coming and every one is documented, each hostile client is answered or let go by the read
// deadline, a flood past the connection cap still lets new requests in, and the backend's
// threads and descriptors fall back once the load has gone.
// (Latency under this load is measured by bench/hostile_load_bench, not asserted here.)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "ui/backend/controller_service.hpp"
#include "ui/common/descriptor_limit.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/fd.hpp"
#include "ui/run/request_handler.hpp"
#include "tests/load/load_clients.hpp"
#include "tests/support/backend_process.hpp"
#include "ui/common/json.hpp"
#include "ui/run/http_message.hpp"
#include "ui/run/http_server.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using namespace lumivane::testing;

// The server's read deadline, written out here so that a changed deadline fails this test.
constexpr auto READ_DEADLINE = 10s;
// Longer than the read deadline, so that a client the server forgot shows up as held.
constexpr auto RELEASE_LIMIT = READ_DEADLINE + 5s;

std::string error_text(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return "<no head>";
  try {
    return parse_json_text(raw.substr(end + 4)).value("error", std::string("<no error member>"));
  } catch (...) {
    return "<not JSON>";
  }
}

// A good poll answer: 200 with the state record or the meter report of a demo service.
std::string check_poll(const std::string& target, int status, const std::string& body) {
  if (status != 200) return target + ": status " + std::to_string(status) + " " + body;
  try {
    const Json j = parse_json_text(body);
    if (target == "/api/state" && !(j.contains("busy") && j["demo"] == true)) return target + ": " + body;
    if (target == "/api/meters" && !j.contains("status")) return target + ": " + body;
  } catch (const std::exception& e) {
    return target + ": " + e.what();
  }
  return {};
}

class HttpLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.start()) << backend_.child().err();
    pid_ = backend_.child().pid();
    // Idle: the main thread, the service's worker, the parent watch (and a sanitizer's own).
    idle_threads_ = settled_thread_count(pid_);
    idle_fds_ = fd_count(pid_);
    ASSERT_GE(idle_threads_, 3);
  }
  void TearDown() override {
    backend_.child().close_stdin();
    EXPECT_EQ(backend_.child().wait(15s), 0) << backend_.child().err();
  }

  std::string post_head(std::size_t length) const {
    return "POST /api/refresh HTTP/1.0\r\nHost: " + backend_.host() + "\r\nX-DPRO-Token: " + backend_.token() +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  // Thousands of threads end one by one on a loaded machine; a bound far past that still
  // tells a thread that never ends.
  void expect_load_gone() {
    EXPECT_TRUE(eventually([&] { return thread_count(pid_) == idle_threads_; }, 30s))
        << "threads: " << thread_count(pid_) << ", idle " << idle_threads_;
    EXPECT_TRUE(eventually([&] { return fd_count(pid_) == idle_fds_; }, 30s))
        << "descriptors: " << fd_count(pid_) << ", idle " << idle_fds_;
  }

  TempDir dir_;
  Backend backend_{dir_.path() / "ready.json"};
  int pid_ = 0;
  int idle_threads_ = 0;
  int idle_fds_ = 0;
};

TEST_F(HttpLoad, EveryHostileClientIsAnsweredOrReleasedByTheReadDeadline) {
  const std::string host = "Host: " + backend_.host() + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;           // 0: released without an answer
    const char* message;  // the answer's error text, for an error status
  };
  std::string body_4096 = R"({"pad": ")";
  body_4096 += std::string(4096 - body_4096.size() - 2, 'x') + "\"}";
  const std::vector<Case> cases = {
      // A connection opened ahead of need, as browsers do, is closed without an answer.
      {"nothing sent", "", 0, nullptr},
      {"half a request line", "GET /api/st", 408, "Request timed out."},
      {"half a header", "GET /api/state HTTP/1.0\r\n" + host + "Accept: te", 408, "Request timed out."},
      {"shorter body than announced", post_head(100) + R"({"a": )", 408, "Request timed out."},
      {"no body at all", post_head(2), 408, "Request timed out."},
      {"blank lines only", "\r\n\r\n", 408, "Request timed out."},
      {"head over the limit", "GET /api/state HTTP/1.0\r\n" + host + "X-Pad: " + std::string(MAX_HEAD_BYTES, 'p') + "\r\n\r\n",
       431, "Request header too large."},
      {"endless head", "GET /api/state HTTP/1.0\r\n" + host + "X-Pad: " + std::string(3 * MAX_HEAD_BYTES, 'p'), 431,
       "Request header too large."},
      {"body of 4096 bytes", post_head(4096) + body_4096, 200, nullptr},
      {"body of 4097 bytes", post_head(4097) + body_4096 + " ", 400, "Invalid request size."},
      {"no method", " / HTTP/1.0\r\n" + host + "\r\n", 400, "Bad request syntax."},
  };
  ASSERT_EQ(body_4096.size(), 4096u);
  // Several of each at once; the refresh posts take turns, so the ones that find the
  // service busy must say so.
  std::vector<std::pair<const Case*, std::future<HeldConnection>>> held;
  for (int round = 0; round < 4; ++round) {
    for (const auto& c : cases) {
      held.emplace_back(&c, std::async(std::launch::async,
                                       [&, bytes = c.bytes] { return hold_connection(backend_.port(), bytes, RELEASE_LIMIT); }));
    }
  }
  for (auto& [c, future] : held) {
    SCOPED_TRACE(c->name);
    const HeldConnection h = future.get();
    ASSERT_TRUE(h.connected);
    EXPECT_TRUE(h.closed) << "still held after " << h.elapsed.count() << " ms";
    if (c->status == 0 || c->status == 408) {
      // The client's clock started before the server's, so no release comes sooner.
      EXPECT_GE(h.elapsed, READ_DEADLINE);
    }
    if (c->status == 0) {
      EXPECT_EQ(h.received, "");
      continue;
    }
    const int status = status_of(h.received);
    if (c->status == 200 && status == 409) {
      EXPECT_EQ(error_text(h.received), "Another operation is in progress. Please wait.");
      continue;
    }
    EXPECT_EQ(status, c->status) << h.received.substr(0, 200);
    if (c->message) {
      EXPECT_EQ(error_text(h.received), c->message);
    }
  }
  expect_load_gone();
}

TEST_F(HttpLoad, PollersAreAnsweredThroughHostileLoadAndThreadsFallBack) {
  Pollers pollers(backend_.port(), 256, {"/api/state", "/api/meters"}, 20ms, check_poll);

  // Clients that sit on a connection until the read deadline lets them go.
  const std::string host = "Host: " + backend_.host() + "\r\n";
  const std::string stalls[] = {"", "GET /api/state HTTP/1.0\r\n" + host + "X-Half: ", post_head(64) + "{"};
  std::vector<std::future<HeldConnection>> held;
  for (int i = 0; i < 48; ++i) {
    held.push_back(std::async(std::launch::async,
                              [&, bytes = stalls[i % 3]] { return hold_connection(backend_.port(), bytes, RELEASE_LIMIT); }));
  }
  // Oversized heads and a flood of connections that close at once, half of them with a reset.
  std::vector<std::future<HeldConnection>> large;
  for (int i = 0; i < 16; ++i) {
    large.push_back(std::async(std::launch::async, [&] {
      return hold_connection(backend_.port(), "GET / HTTP/1.0\r\n" + host + "X: " + std::string(20000, 'y') + "\r\n\r\n",
                             RELEASE_LIMIT);
    }));
  }
  int flooded = 0;
  for (int i = 0; i < 2000; ++i) flooded += connect_and_close(backend_.port(), i % 2 == 0);
  EXPECT_EQ(flooded, 2000);

  for (auto& f : large) {
    const HeldConnection h = f.get();
    EXPECT_EQ(status_of(h.received), 431);
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    const HeldConnection h = held[i].get();
    EXPECT_TRUE(h.connected && h.closed) << h.elapsed.count() << " ms, " << h.received;
    // A client that sent nothing is closed unanswered; one that sent part of a request, 408.
    if (stalls[i % 3].empty()) {
      EXPECT_EQ(h.received, "");
    } else {
      EXPECT_EQ(status_of(h.received), 408) << h.received;
    }
  }
  // The stalled clients have gone; the pollers are still being answered.
  const long before = pollers.answers();
  EXPECT_TRUE(eventually([&] { return pollers.answers() > before + 256; }, 10s));
  pollers.stop();

  EXPECT_EQ(pollers.bad(), 0);
  for (const auto& p : pollers.problems()) ADD_FAILURE() << p;
  EXPECT_TRUE(backend_.child().running());
  expect_load_gone();
}

// More connections than the server serves at once, each dripping bytes of a head it never
// finishes and coming back whenever the server closes it. A new request must not wait for a
// read deadline to free a place: the oldest unfinished one is let go for it.
TEST_F(HttpLoad, AFloodPastTheCapLetsTheOldestUnfinishedRequestGoForANewOne) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "thousands of threads are for the plain build; HttpServerCap runs the same at a small scale";
#endif
  // The backend serves at most 4096 connections, fewer when it has fewer descriptors.
  constexpr int FLOOD = 6000;
  if (raise_descriptor_limit() < FLOOD + 512) GTEST_SKIP() << "too few descriptors for the flood";
  const auto flood_start = std::chrono::steady_clock::now();
  DrippingFlood flood(backend_.port(), FLOOD, 500ms, 120s);
  // The server is full once it has let go of its first connection for a newer one.
  ASSERT_TRUE(eventually([&] { return flood.closed_by_server() > 0; }, 60s)) << "the flood never filled the server";
  std::vector<long> waits_ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse r = get(backend_.port(), "/api/state");
    waits_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(r.status, 200) << r.raw.substr(0, 200);
  }
  // Every answer came sooner than a read deadline could have freed a place for it; the
  // figure against a target is bench/hostile_load_bench's.
  for (const long ms : waits_ms) EXPECT_LT(ms, std::chrono::milliseconds(READ_DEADLINE).count() / 2);
  const auto flood_time = std::chrono::steady_clock::now() - flood_start;
  // Places were made by letting connections go before their deadline, not by the deadline.
  EXPECT_GT(flood.closed_younger_than(std::chrono::duration_cast<std::chrono::milliseconds>(READ_DEADLINE)), 0);
  flood.stop();
  RecordProperty("get_ms", ::testing::PrintToString(waits_ms));
  std::cout << "GETs under the flood took " << ::testing::PrintToString(waits_ms) << " ms; the flood opened "
            << flood.opened() << " connections in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(flood_time).count() << " ms\n";
  expect_load_gone();
}

// The same at a small scale, in this process: a server made while only 200 descriptors were
// allowed serves 100 connections at once, and a flood of 300 comes back whenever closed.
TEST(HttpServerCap, AFloodPastASmallCapLetsTheOldestUnfinishedRequestGo) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto service = ControllerService::create(true, {});
  HttpServer server(0, make_handler(service, "token"));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::thread loop([&] { server.serve_forever(); });
  {
    DrippingFlood flood(server.port(), 300, 100ms, 60s);
    ASSERT_TRUE(eventually([&] { return flood.closed_by_server() > 0; }, 20s)) << "the flood never filled the server";
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(get(server.port(), "/api/state").status, 200);
      EXPECT_LT(std::chrono::steady_clock::now() - start, READ_DEADLINE / 2);
      // Those let go to make room hold their places only until their threads have ended.
      EXPECT_LE(server.connections(), 100 + ConnectionSlots::MAX_LETTING_GO);
    }
    EXPECT_GT(flood.closed_younger_than(std::chrono::duration_cast<std::chrono::milliseconds>(READ_DEADLINE)), 0);
  }
  EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, 10s)) << server.connections();
  server.shutdown();
  loop.join();
  service->close();
}

}  // namespace
}  // namespace lumivane
