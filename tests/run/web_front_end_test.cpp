// The lifetime the backend and the launcher share, in this process: what a failed start
// leaves behind, how serving ends, and what the end closes.

#include "ui/run/web_front_end.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "ui/backend/service_owner.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Threads of this process now; the service's worker is one of them while it runs.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

bool can_count_threads() { return fs::exists("/proc/self/task"); }

#if defined(__has_feature)
#define LUMIVANE_HAS_FEATURE(x) __has_feature(x)
#else
#define LUMIVANE_HAS_FEATURE(x) 0
#endif

// Threads of this process when none of ours runs: the main thread, and under ThreadSanitizer
// the one its runtime starts beside the first thread made.
std::size_t quiet_thread_count() {
#if defined(__SANITIZE_THREAD__) || LUMIVANE_HAS_FEATURE(thread_sanitizer)
  static const bool runtime_thread_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  return runtime_thread_started ? 2 : 1;
#else
  return 1;
#endif
}

// Threads an earlier test left to end by themselves (a detached shutdown, say) must be gone
// before a count is taken to compare against.
bool earlier_threads_ended() {
  return testing::eventually([] { return thread_count() == quiet_thread_count(); });
}

// Serves on a thread of its own, answering a request first unless a stop came before;
// true when serving ended within the bound after `stop`.
bool serve_ends_after(WebFrontEnd& front_end, const std::function<void()>& stop, bool stopped_before = false) {
  auto serving = std::async(std::launch::async, [&front_end] { front_end.serve(); });
  if (!stopped_before) {
    EXPECT_EQ(testing::get(front_end.port(), "/api/state").status, 200);
  }
  stop();
  return serving.wait_for(10s) == std::future_status::ready;
}

bool port_refuses(int port) {
  FileDescriptor fd = open_socket(SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
}

TEST(WebFrontEnd, AFailedStartClosesTheServiceBeforeTheErrorLeaves) {
  if (!can_count_threads()) GTEST_SKIP() << "counts threads in /proc";
  ASSERT_TRUE(earlier_threads_ended()) << thread_count() << " threads";
  WebFrontEnd holder(true, {}, 0);  // holds a port of its own
  const std::size_t before = thread_count();
  struct Case {
    const char* name;
    int port;
    bool address_in_use;
  };
  const Case cases[] = {
      {"the port is taken", holder.port(), true},
      {"a port outside 0 to 65535", 65536, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      WebFrontEnd front_end(true, {}, c.port);
      ADD_FAILURE() << "started";
    } catch (const AddressInUse&) {
      EXPECT_TRUE(c.address_in_use);
    } catch (const NetworkError&) {
      EXPECT_FALSE(c.address_in_use);
    }
    // The service's worker has ended: nothing of the failed start runs on.
    EXPECT_TRUE(testing::eventually([&] { return thread_count() == before; })) << thread_count() << " threads";
  }
}

TEST(WebFrontEnd, EveryStopEndsServingOnce) {
  struct Case {
    const char* name;
    std::function<void(WebFrontEnd&)> stop;
  };
  const Case cases[] = {
      {"the stop request", [](WebFrontEnd& f) { f.stop_request()(); }},
      {"SIGTERM", [](WebFrontEnd&) { ::raise(SIGTERM); }},
      {"SIGINT", [](WebFrontEnd&) { ::raise(SIGINT); }},
      {"the stop request from two threads at once, then a signal",
       [](WebFrontEnd& f) {
         std::thread a(f.stop_request());
         std::thread b(f.stop_request());
         a.join();
         b.join();
         ::raise(SIGTERM);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebFrontEnd front_end(true, {}, 0);
    EXPECT_TRUE(serve_ends_after(front_end, [&] { c.stop(front_end); }));
  }
}

TEST(WebFrontEnd, AStopBeforeServingEndsTheLoopAsSoonAsItBegins) {
  WebFrontEnd front_end(true, {}, 0);
  front_end.stop_request()();
  EXPECT_TRUE(serve_ends_after(front_end, [] {}, true));
}

TEST(WebFrontEnd, TheEndClosesTheServerAndTheService) {
  if (!can_count_threads()) GTEST_SKIP() << "counts threads in /proc";
  ASSERT_TRUE(earlier_threads_ended()) << thread_count() << " threads";
  const std::size_t before = thread_count();
  std::function<void()> stop;
  int port = 0;
  {
    WebFrontEnd front_end(true, {}, 0);
    port = front_end.port();
    stop = front_end.stop_request();
    EXPECT_TRUE(serve_ends_after(front_end, stop));
  }
  EXPECT_TRUE(port_refuses(port));
  EXPECT_TRUE(testing::eventually([&] { return thread_count() == before; })) << thread_count() << " threads";
  stop();  // a late stop request, such as the parent watch's, finds nothing to do
}

TEST(ServiceOwner, ClosesTheServiceHoweverTheScopeIsLeft) {
  if (!can_count_threads()) GTEST_SKIP() << "counts threads in /proc";
  ASSERT_TRUE(earlier_threads_ended()) << thread_count() << " threads";
  const std::size_t before = thread_count();
  struct Case {
    const char* name;
    bool throws;
  };
  const Case cases[] = {{"the scope ends", false}, {"an error leaves the scope", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ServiceOwner owner(ControllerService::create(true, {}));
      EXPECT_GT(thread_count(), before) << "the worker runs";
      if (c.throws) throw Failure("on the way");
    } catch (const Failure&) {
    }
    EXPECT_TRUE(testing::eventually([&] { return thread_count() == before; })) << thread_count() << " threads";
  }
}

}  // namespace
}  // namespace lumivane
