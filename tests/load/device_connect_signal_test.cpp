// A signal that lands on the thread connecting to the device (under load the backend's
// interface commands end all the time, and their SIGCHLD may land on any thread) does not
// fail the connect: the handshake goes on, and only the connect's own time limit ends it.
// Inside the private test network.

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "tests/load/load_clients.hpp"
#include "tests/support/test_network.hpp"
#include "ui/common/errors.hpp"
#include "ui/controller/dpro_device.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

extern "C" void ignore_signal(int) {}

TEST(DeviceConnectUnderSignals, ASignalDuringTheHandshakeLeavesOnlyTheTimeLimit) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
  const auto hole = testing::silent_listener(testing::HOST_IP, DPRO_PORT);

  auto device = std::make_shared<DPRODevice>(testing::HOST_IP, testing::HOST_IP);
  std::promise<pthread_t> connecting;
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    connecting.set_value(::pthread_self());
    try {
      device->connect();
      return "connected";
    } catch (const TimeoutError& e) {
      return std::string("time-out: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("failure: ") + e.what();
    }
  });
  const pthread_t thread = connecting.get_future().get();
  for (int i = 0; i < 5 && outcome.wait_for(200ms) != std::future_status::ready; ++i) {
    ::pthread_kill(thread, SIGUSR1);
  }
  // The operating system words the time-out (Linux "Connection timed out", macOS "Operation timed out").
  EXPECT_EQ(outcome.get(), "time-out: " + os_message(ETIMEDOUT));
  EXPECT_FALSE(device->running());
}

}  // namespace
}  // namespace lumivane
