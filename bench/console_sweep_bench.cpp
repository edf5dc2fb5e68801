// The console's sweeps over a silent network. They send probes, so they run only inside
// the private test network, where every address but the two of the veth pair is silent:
//   scripts/with-test-network build/bench/console_sweep_bench

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "tests/support/test_network.hpp"
#include "ui/controller/sweep_discovery.hpp"

namespace lumivane {
namespace {

using testing::HOST_IP;

bool in_test_network(benchmark::State& state) {
  const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
  if (inside != nullptr && std::string(inside) == "1") return true;
  state.SkipWithError("run inside scripts/with-test-network");
  return false;
}

// Keeps the sweep's progress lines out of the benchmark report.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// 253 silent addresses, 64 probes at a time: about four CONNECT_TIMEOUTs (target < 1.0 s).
void BM_SilentSlash24Sweep(benchmark::State& state) {
  if (!in_test_network(state)) return;
  const Ipv4Network network = candidate_networks(HOST_IP).at(0);
  std::size_t answered = 0;
  for (auto _ : state) {
    QuietStdout quiet;
    answered += scan_network(HOST_IP, network).size();
  }
  if (answered != 0) state.SkipWithError("something answered: the network is not silent");
  state.counters["addresses"] = 253;
}
BENCHMARK(BM_SilentSlash24Sweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The link-local sweep for 10 s, then Ctrl+C; the rate of finished probes, and the whole
// range at that rate (target: within 10% of 64 / 0.18 s = 355 addresses per second).
void BM_LinkLocalSweepRate(benchmark::State& state) {
  if (!in_test_network(state)) return;
  static constexpr auto MEASURED = std::chrono::seconds(10);
  auto probed = std::make_shared<std::atomic<std::size_t>>(0);
  const Prober counting = [probed](const std::string& local_ip, const std::string& remote_ip) {
    const bool answer = probe_device_port(local_ip, remote_ip);
    ++*probed;
    return answer;
  };
  double seconds = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    QuietStdout quiet;
    // The sweep catches SIGINT from its start: this is the user's Ctrl+C after 10 s.
    std::thread ctrl_c([] {
      std::this_thread::sleep_for(MEASURED);
      ::kill(::getpid(), SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    found += scan_link_local(HOST_IP, counting).size();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ctrl_c.join();
  }
  const double rate = static_cast<double>(probed->load()) / seconds;
  state.counters["addresses"] = static_cast<double>(probed->load());
  state.counters["addresses_per_s"] = rate;
  state.counters["full_range_s"] = static_cast<double>(LINK_LOCAL_ADDRESS_COUNT) / rate;
  // Only 169.254.217.249, the device side of the pair, can accept; nothing listens there.
  if (found != 0) state.SkipWithError("something answered: the network is not silent");
}
BENCHMARK(BM_LinkLocalSweepRate)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace lumivane

BENCHMARK_MAIN();
