// Any byte stream in any chunking, through the receive path's frame cutter and the metered
// device's frame handling: the frames cut, and where a bad envelope ends the stream, do not
// depend on how the bytes were split; every meter notification is counted once and its
// levels lie on the half-dB grid between -90 and 0.
//
// Input: byte 0 is N, the next N bytes are chunk sizes (each byte + 1, used in turn), the
// rest is the stream. N = 0 feeds the stream in one chunk.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/common/errors.hpp"
#include "ui/controller/dpro_protocol.hpp"
#include "ui/controller/frame_cutter.hpp"
#include "ui/metering/meter_notification.hpp"
#include "ui/metering/metered_device.hpp"

namespace lumivane {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

// The device as its receive thread drives it, with the frame handler reachable.
class ReceivingDevice : public MeteredDevice {
 public:
  using MeteredDevice::MeteredDevice;
  using MeteredDevice::_handle_frame;
};

struct Cut {
  std::vector<Bytes> frames;
  std::optional<std::string> failure;
};

// The envelope walk done plainly on the whole stream.
Cut plain_cut(ByteView stream) {
  Cut out;
  std::size_t pos = 0;
  while (stream.size() - pos >= FRAME_ENVELOPE_SIZE) {
    if (stream[pos] != 0x3B || stream[pos + 1] != 0x01) {
      out.failure = "Invalid DPRO frame header";
      return out;
    }
    const std::size_t length = ((std::size_t{stream[pos + 2]} << 8) | stream[pos + 3]) + 1;
    if (length < 12) {
      out.failure = "Invalid DPRO frame length";
      return out;
    }
    if (stream.size() - pos < length) break;
    out.frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                            stream.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  return out;
}

}  // namespace
}  // namespace lumivane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumivane;
  if (size == 0) return 0;
  const std::size_t schedule_size = std::min<std::size_t>(data[0], size - 1);
  const ByteView schedule(data + 1, schedule_size);
  const ByteView stream(data + 1 + schedule_size, size - 1 - schedule_size);

  auto device = std::make_shared<ReceivingDevice>("169.254.105.31", "169.254.217.249");
  FrameCutter cutter;
  Cut got;
  std::size_t meters = 0;
  std::size_t pos = 0;
  std::size_t turn = 0;
  try {
    while (pos < stream.size()) {
      const std::size_t want = schedule.empty() ? stream.size() : std::size_t{schedule[turn++ % schedule.size()]} + 1;
      const ByteView chunk = stream.subspan(pos, std::min(want, stream.size() - pos));
      pos += chunk.size();
      cutter.feed(chunk, [&](ByteView frame) {
        got.frames.emplace_back(frame.begin(), frame.end());
        if (const auto levels = decode_meter(frame)) {
          ++meters;
          for (double level : *levels) {
            check(level >= -90.0 && level <= 0.0 && std::fmod(level * 2.0, 1.0) == 0.0, "level off the grid");
          }
        }
        device->_handle_frame(frame);
      });
    }
  } catch (const NetworkError& e) {
    got.failure = e.what();
  }

  const Cut want = plain_cut(stream);
  check(got.failure == want.failure, "failure differs from the plain walk");
  check(got.frames == want.frames, "frames differ from the plain walk");
  if (!got.failure) {
    std::size_t whole = 0;
    for (const auto& f : want.frames) whole += f.size();
    check(cutter.buffered() == stream.size() - whole, "held-back bytes are not the incomplete tail");
  }

  const Json report = device->meters();
  check(report["sequence"].get<std::int64_t>() == static_cast<std::int64_t>(meters), "meter count");
  check(report["status"] == "offline" && report["levels"].is_null(), "a device never connected reports offline");
  return 0;
}
