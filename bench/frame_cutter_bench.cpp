// One core's worth of the receive path without the socket: cutting a stream of meter
// notifications and responses in random chunks, decoding the meters and recognising the
// responses.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tools/dpro-sim/device_model.hpp"
#include "ui/controller/frame_cutter.hpp"
#include "ui/metering/meter_notification.hpp"

namespace {

using namespace lumivane;

// Measures how fast a prebuilt byte stream is cut into frames and the frames are told apart.
// make_stream joins the frames into one buffer and notes where each chunk ends, so the timed loop
// only passes views of that buffer. Each iteration feeds the chunks in order to a fresh
// FrameCutter, and throughput is counted in frames.
struct Stream {
  Bytes bytes;
  std::vector<std::size_t> chunk_ends;
  std::size_t frames = 0;
};

Stream make_stream(std::size_t frames) {
  // The fixed seed repeats the same mix and chunk sizes in each run.
  std::mt19937 random(11);
  Stream stream;
  for (std::size_t i = 0; i < frames; ++i) {
    const Bytes frame = random() % 2 ? sim::meter_frame({static_cast<std::uint8_t>(i), 36, 72, 180}, 0)
                                     : sim::response_frame(0x04, 1, static_cast<int>(i % 23));
    stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
  }
  for (std::size_t end = 0; end < stream.bytes.size();) {
    // Chunks are 1 to 4096 bytes long, regardless of frame borders, so a frame may span two feeds;
    // min clips the last one.
    end = std::min(stream.bytes.size(), end + 1 + random() % 4096);
    stream.chunk_ends.push_back(end);
  }
  stream.frames = frames;
  return stream;
}

void BM_CutDecodeRecognise(benchmark::State& state) {
  const Stream stream = make_stream(100000);
  std::size_t meters = 0;
  std::size_t responses = 0;
  for (auto _ : state) {
    FrameCutter cutter;
    std::size_t from = 0;
    for (std::size_t end : stream.chunk_ends) {
      cutter.feed(ByteView(stream.bytes).subspan(from, end - from), [&](ByteView frame) {
        if (decode_meter(frame)) {
          ++meters;
        } else if (is_parameter_response(frame)) {
          ++responses;
        }
      });
      from = end;
    }
  }
  benchmark::DoNotOptimize(meters + responses);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream.frames));
}
BENCHMARK(BM_CutDecodeRecognise)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
