// A "set" end to end — HTTP POST, confirmed write and read-back, re-read of all sixteen
// values, 200 — against the simulated device, while 32 clients poll /api/state and
// /api/meters every 50 ms as open pages do; the same polls for as long again with no set
// running, as the anchor of their latency; then the age of the meter levels served while
// the device sends at 50 Hz. It connects to a device address, so it runs only inside the
// private test network:
//
//   scripts/with-test-network build/bench/set_roundtrip_bench [sets]

#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/sample_stats.hpp"
#include "tests/support/backend_process.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/json.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = lumivane::testing;

namespace {

using lumivane::bench::ms_since;
using lumivane::bench::percentile;

}  // namespace

int main(int argc, char** argv) {
  if (if_nametoindex("dpro0") == 0) {
    std::fprintf(stderr, "run me inside scripts/with-test-network\n");
    return 2;
  }
  const int sets = argc > 1 ? std::stoi(argv[1]) : 200;
  ::setenv("LUMIVANE_BUILD_DIR", (std::string(std::getenv("PWD")) + "/build-release").c_str(), 0);

  lumivane::sim::DeviceSimulator sim(t::DEVICE_IP);
  sim.start_meters(50, {36, 40, 44, 48});
  t::TempDir dir;
  t::Backend backend(dir.path() / "ready.json", {});
  if (!backend.start()) {
    std::fprintf(stderr, "backend did not start (LUMIVANE_BUILD_DIR=%s)\n", std::getenv("LUMIVANE_BUILD_DIR"));
    return 1;
  }
  auto r = backend.post("/api/connect", t::CONNECT_BODY);
  if (r.status != 200) {
    std::fprintf(stderr, "connect failed: %s\n", r.body.c_str());
    return 1;
  }

  // 32 pollers as open pages poll, each every 50 ms, while `during` runs; their latencies.
  auto polled_while = [&](const std::function<void()>& during) {
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<double> poll_ms;
    std::vector<std::thread> pollers;
    for (int i = 0; i < 32; ++i) {
      pollers.emplace_back([&, i] {
        std::vector<double> mine;
        while (!stop) {
          auto t0 = Clock::now();
          backend.get(i % 2 ? "/api/state" : "/api/meters");
          mine.push_back(ms_since(t0));
          std::this_thread::sleep_for(50ms);
        }
        std::lock_guard g(m);
        poll_ms.insert(poll_ms.end(), mine.begin(), mine.end());
      });
    }
    during();
    stop = true;
    for (auto& p : pollers) p.join();
    return poll_ms;
  };

  std::vector<double> set_ms;
  const auto sets_start = Clock::now();
  const std::vector<double> busy_poll_ms = polled_while([&] {
    for (int i = 0; i < sets; ++i) {
      const int gain = (i % 22) * 3;
      auto t0 = Clock::now();
      auto resp = backend.post("/api/set", R"({"group": "input", "field": "gain", "channel": 1, "value": )" +
                                               std::to_string(gain) + "}");
      set_ms.push_back(ms_since(t0));
      if (resp.status != 200) std::fprintf(stderr, "set %d: %d %s\n", i, resp.status, resp.body.c_str());
    }
  });
  const auto sets_took = Clock::now() - sets_start;
  // The anchor: the same polls with no set running, for as long as the sets took.
  const std::vector<double> quiet_poll_ms = polled_while([&] { std::this_thread::sleep_for(sets_took); });

  std::vector<double> ages;
  for (int i = 0; i < 500; ++i) {
    auto m = lumivane::parse_json_text(backend.get("/api/meters").body);
    if (m["age_seconds"].is_number()) ages.push_back(m["age_seconds"].get<double>() * 1000);
    std::this_thread::sleep_for(7ms);
  }

  std::printf("set end to end (%d sets):      median %.2f ms  p99 %.2f ms  (target median < 5 ms)\n", sets,
              percentile(set_ms, 0.5), percentile(set_ms, 0.99));
  std::printf("polls during sets (%zu):     median %.2f ms  p99 %.2f ms  (target p99 < 5 ms)\n", busy_poll_ms.size(),
              percentile(busy_poll_ms, 0.5), percentile(busy_poll_ms, 0.99));
  std::printf("polls without sets (%zu):    median %.2f ms  p99 %.2f ms  (the anchor)\n", quiet_poll_ms.size(),
              percentile(quiet_poll_ms, 0.5), percentile(quiet_poll_ms, 0.99));
  std::printf("meter age at 50 Hz (%zu):     median %.2f ms  p99 %.2f ms  (target median < 25 ms)\n", ages.size(),
              percentile(ages, 0.5), percentile(ages, 0.99));
  backend.child().close_stdin();
  backend.child().wait(10s);
  return 0;
}
