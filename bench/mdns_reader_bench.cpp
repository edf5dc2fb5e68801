// The mDNS reader: a device's typical answer, and crafted 65,535-byte datagrams that lead
// every name through one long chain of labels.

#include <benchmark/benchmark.h>

#include "tests/discovery/sample_datagrams.hpp"
#include "ui/discovery/mdns_reader.hpp"

namespace lumivane {
namespace {

// The packet is built before the loop, so only the parsing is timed. DoNotOptimize keeps the
// compiler from dropping the unused result.
void BM_RecordsTypicalAnswer(benchmark::State& state) {
  const auto packet = testing::typical_answer();
  for (auto _ : state) benchmark::DoNotOptimize(records(packet));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_RecordsTypicalAnswer);

// This times parsing plus the address step, so its excess over the benchmark above is roughly the
// cost of dpro_addresses.
void BM_AddressesTypicalAnswer(benchmark::State& state) {
  const auto packet = testing::typical_answer();
  for (auto _ : state) benchmark::DoNotOptimize(dpro_addresses(records(packet)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressesTypicalAnswer);

// Only records runs here, without the address step, so the figure is the cost of parsing alone.
void BM_WorstCaseQuestions(benchmark::State& state) {
  const auto packet = testing::worst_case_questions();
  for (auto _ : state) benchmark::DoNotOptimize(records(packet));
}
BENCHMARK(BM_WorstCaseQuestions)->Unit(benchmark::kMillisecond);

// Here the parsed records also go through dpro_addresses, so the time covers both steps on the
// crafted input.
void BM_WorstCaseRecords(benchmark::State& state) {
  const auto packet = testing::worst_case_records();
  for (auto _ : state) benchmark::DoNotOptimize(dpro_addresses(records(packet)));
}
BENCHMARK(BM_WorstCaseRecords)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lumivane

BENCHMARK_MAIN();
