// The /24 sweep of a silent network: 253 probes that all run into CONNECT_TIMEOUT, 32 at a
// time. Sends probes, so it runs only inside the private test network:
//   scripts/with-test-network build/bench/discovery_sweep_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tests/support/test_network.hpp"
#include "ui/discovery/discovery.hpp"

namespace lumivane {
namespace {

using testing::HOST_IP;

void BM_SilentSweep(benchmark::State& state) {
  const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
  if (inside == nullptr || std::string(inside) != "1") {
    state.SkipWithError("run inside scripts/with-test-network");
    return;
  }
  const auto addresses = sweep_addresses(HOST_IP, {});
  std::size_t answered = 0;
  for (auto _ : state) answered += probe(HOST_IP, addresses).size();
  if (answered != 0) state.SkipWithError("something answered: the network is not silent");
  state.counters["addresses"] = static_cast<double>(addresses.size());
}
BENCHMARK(BM_SilentSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace lumivane

BENCHMARK_MAIN();
