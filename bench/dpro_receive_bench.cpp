// Receive path of the device connection: frames cut and handled per second while the
// simulator floods meter notifications and responses in writes of random sizes, and the
// age of the newest decoded notification of a 50 Hz meter stream. Run inside the private test network (bench/README.md):
//   scripts/with-test-network build/bench/dpro_receive_bench [frames]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/metering/metered_device.hpp"

namespace {

using namespace lumivane;
using Clock = std::chrono::steady_clock;
using lumivane::testing::DEVICE_IP;
using lumivane::testing::HOST_IP;

// The metered device's own handling, timed from the first frame to the last.
class Counting : public MeteredDevice {
 public:
  using MeteredDevice::MeteredDevice;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::int64_t> first_ns{0};
  std::atomic<std::int64_t> last_ns{0};

 protected:
  void _handle_frame(ByteView frame) override {
    MeteredDevice::_handle_frame(frame);
    const std::int64_t now = Clock::now().time_since_epoch().count();
    if (frames.fetch_add(1, std::memory_order_relaxed) == 0) first_ns = now;
    last_ns.store(now, std::memory_order_relaxed);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t flood_frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  // It binds the test network's addresses and must never reach a real interface.
  const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
  if (inside == nullptr || std::string(inside) != "1") {
    std::fprintf(stderr, "run it inside the private test network: scripts/with-test-network %s\n", argv[0]);
    return 2;
  }
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);

  sim::DeviceSimulator simulator(DEVICE_IP, DPRO_PORT);
  auto device = std::make_shared<Counting>(HOST_IP, DEVICE_IP);
  device->connect();

  // 1. Flood.
  const std::uint64_t before = device->frames;
  simulator.flood(flood_frames, 7);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (device->frames - before < flood_frames && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::uint64_t handled = device->frames - before;
  const double seconds = static_cast<double>(device->last_ns - device->first_ns) * 1e-9;
  std::fprintf(stderr, "flood: %llu of %zu frames handled in %.3f s: %.0f frames/s (%s)\n",
               static_cast<unsigned long long>(handled), flood_frames, seconds,
               static_cast<double>(handled) / seconds,
               device->running() ? "still connected" : "connection lost");
  // The flood's responses wait in the queue; the next exchange drains them.
  device->read_parameter(PARAM_GAIN, 1, DATATYPE_GAIN);

  // 2. A 50 Hz meter stream: at each sample, the age of the newest notification the device
  // has decoded, from the moment the simulator queued it. A device that keeps up shows ages
  // spread over one period (median about 10 ms); one that is a notification behind, over the
  // next (median about 30 ms).
  const std::int64_t start_sequence = device->meters()["sequence"].get<std::int64_t>();
  const std::uint64_t start_sent = simulator.meters_sent();
  simulator.start_meters(50, {36, 36, 36, 36});
  std::vector<double> ages_ms;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    const std::int64_t decoded = device->meters()["sequence"].get<std::int64_t>() - start_sequence;
    const auto now = Clock::now();
    if (decoded > 0) {
      if (const auto sent = simulator.meter_sent_at(start_sent + static_cast<std::uint64_t>(decoded))) {
        ages_ms.push_back(std::chrono::duration<double, std::milli>(now - *sent).count());
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  simulator.stop_meters();
  std::sort(ages_ms.begin(), ages_ms.end());
  auto at = [&](double q) {
    return ages_ms.empty() ? 0.0 : ages_ms[static_cast<std::size_t>(q * static_cast<double>(ages_ms.size() - 1))];
  };
  std::fprintf(stderr,
               "50 Hz meters: %llu sent in 5 s, %zu samples; age of the newest decoded notification: "
               "median %.2f ms, p99 %.2f ms, largest %.2f ms (period 20 ms)\n",
               static_cast<unsigned long long>(simulator.meters_sent() - start_sent), ages_ms.size(), at(0.5),
               at(0.99), at(1.0));
  device->disconnect();
  return 0;
}
