/*
 * Recognises a meter frame by its length and two fixed runs of bytes, then turns its last four
 * bytes into levels.
 */
#include "ui/metering/meter_notification.hpp"

#include <algorithm>

namespace lumivane {

namespace {

constexpr std::array<std::uint8_t, 11> METER_HEAD = {0x3b, 0x01, 0x00, 0x2a, 0x00, 0x00,
                                                     0x00, 0x02, 0x01, 0x00, 0x21};
constexpr std::size_t METER_MARK_OFFSET = 31;
constexpr std::array<std::uint8_t, 8> METER_MARK = {0x08, 0x00, 0x00, 0x00, 0xff, 0x02, 0x02, 0x02};
constexpr std::size_t METER_LEVELS_OFFSET = 39;
constexpr double METER_FLOOR = -90.0;

}  // namespace

std::optional<MeterLevels> decode_meter(ByteView frame) {
  // The size test must come first: the comparisons and the level reads below index up to byte 42
  // unchecked.
  if (frame.size() != METER_FRAME_SIZE || !std::equal(METER_HEAD.begin(), METER_HEAD.end(), frame.begin()) ||
      !std::equal(METER_MARK.begin(), METER_MARK.end(), frame.begin() + METER_MARK_OFFSET)) {
    return std::nullopt;
  }
  MeterLevels levels{};
  // A byte of 7 gives -3.5; 200 would give -100 and is held at -90.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Subtracting from 0.0 keeps byte 0 at 0.0 instead of -0.0, which JSON would show as "-0.0".
    levels[i] = std::max(METER_FLOOR, 0.0 - static_cast<double>(frame[METER_LEVELS_OFFSET + i]) / 2.0);
  }
  return levels;
}

}  // namespace lumivane
