// The console's line reading: one long line typed (or piped) at the prompt, read by
// TerminalInput, next to the same bytes copied out of the pipe with no line search at all.
// Both take their bytes from a writer thread through a pipe, as from a terminal or a shell.

#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "ui/common/descriptors.hpp"
#include "ui/controller/console_input.hpp"

namespace {

using namespace lumivane;

constexpr std::size_t CHUNK = 64 * 1024;

// Writes `text` into `fd` and closes it, from a thread of its own.
std::thread type_into(FileDescriptor fd, const std::string& text) {
  return std::thread([fd = std::move(fd), &text] {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
}

std::string line_of(const benchmark::State& state) {
  return std::string(static_cast<std::size_t>(state.range(0)) << 20, 'x') + "\n";
}

void BM_ConsoleLongLine(benchmark::State& state) {
  const std::string typed = line_of(state);
  for (auto _ : state) {
    Pipe pipe = open_pipe();
    std::thread typist = type_into(std::move(pipe.write_end), typed);
    TerminalInput input(pipe.read_end.get());
    const InputLine line = input.read_line("");
    typist.join();
    if (line.text.size() + 1 != typed.size()) state.SkipWithError("the line did not come whole");
    benchmark::DoNotOptimize(line.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * typed.size()));
  state.SetComplexityN(state.range(0));
}

// The anchor: the same bytes through the pipe into one string, nothing looked at.
void BM_PipeCopy(benchmark::State& state) {
  const std::string typed = line_of(state);
  for (auto _ : state) {
    Pipe pipe = open_pipe();
    std::thread typist = type_into(std::move(pipe.write_end), typed);
    std::string copy;
    for (;;) {
      const std::size_t size = copy.size();
      copy.resize(size + CHUNK);
      const ssize_t n = ::read(pipe.read_end.get(), copy.data() + size, CHUNK);
      copy.resize(size + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n <= 0) break;
    }
    typist.join();
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * typed.size()));
  state.SetComplexityN(state.range(0));
}

// Line lengths in MiB: a reading that is linear takes time in proportion.
BENCHMARK(BM_ConsoleLongLine)->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PipeCopy)->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
