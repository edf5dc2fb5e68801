// The mDNS listening window while answers arrive back to back: the device's ordinary answer
// (the anchor), the crafted answer whose every record reaches one name of 16,000 labels, and
// a stream of different names of the longest length DNS allows. Each case runs in a child
// process of its own, so that no case reuses memory that an earlier one freed: it floods the
// group from the device side for the whole window of bonjour_candidates and reports its peak
// resident memory, the peak's growth over the resident memory before the window, what is
// still held after it, the window's length and the datagrams sent. It sends mDNS, so it runs
// only inside the private test network:
//   scripts/with-test-network build/bench/mdns_window_bench

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/discovery/datagram_flood.hpp"
#include "tests/discovery/sample_datagrams.hpp"
#include "tests/support/test_network.hpp"
#include "ui/discovery/discovery.hpp"

namespace lumivane {
namespace {

using Datagrams = std::vector<std::vector<std::uint8_t>>;

// A "Vm...:" line of /proc/self/status, in MB.
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string name;
  double kb = 0;
  while (in >> name) {
    if (name == field) {
      in >> kb;
      return kb / 1024;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// Sets the peak resident memory (VmHWM) back to the current resident memory.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5\n";
  return static_cast<bool>(out.flush());
}

struct Figures {
  double before_mb = 0, peak_mb = 0, after_mb = 0, window_s = 0, sent = 0, found = 0;
  bool ok = false;
};

Figures window_under_flood(const Datagrams& datagrams) {
  Figures f;
  if (!reset_peak()) return f;
  f.before_mb = status_mb("VmRSS:");
  {
    testing::DatagramFlood flood(datagrams, testing::DEVICE_IP);
    const auto start = std::chrono::steady_clock::now();
    f.found = static_cast<double>(bonjour_candidates(testing::HOST_IP, testing::HOST_INTERFACE).size());
    f.window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.sent = static_cast<double>(flood.sent());
  }
  f.peak_mb = status_mb("VmHWM:");
  f.after_mb = status_mb("VmRSS:");
  f.ok = true;
  return f;
}

// The figures of one window measured in a child process.
Figures in_child(const Datagrams& datagrams) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Figures f;
    try {
      f = window_under_flood(datagrams);
    } catch (const std::exception&) {
      f.ok = false;
    }
    [[maybe_unused]] const auto written = ::write(fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.ok = false;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return f;
}

void BM_WindowUnderFlood(benchmark::State& state, const Datagrams& datagrams) {
  const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
  if (inside == nullptr || std::string(inside) != "1") {
    state.SkipWithError("run inside scripts/with-test-network");
    return;
  }
  Figures f;
  for (auto _ : state) f = in_child(datagrams);
  if (!f.ok) {
    state.SkipWithError("the window failed, or its memory could not be read");
    return;
  }
  state.counters["peak_rss_mb"] = f.peak_mb;
  state.counters["growth_mb"] = f.peak_mb - f.before_mb;
  state.counters["held_after_mb"] = f.after_mb - f.before_mb;
  state.counters["window_s"] = f.window_s;
  state.counters["datagrams_sent"] = f.sent;
  state.counters["candidates"] = f.found;
}

Datagrams distinct_names() {
  Datagrams out;
  for (std::uint32_t serial = 0; serial < 64; ++serial) out.push_back(testing::names_at_the_limit(serial));
  return out;
}

BENCHMARK_CAPTURE(BM_WindowUnderFlood, typical_answers, Datagrams{testing::typical_answer("169.254.217.9")})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WindowUnderFlood, long_name_answers, Datagrams{testing::long_name_answer()})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WindowUnderFlood, distinct_names_at_the_limit, distinct_names())
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumivane

BENCHMARK_MAIN();
