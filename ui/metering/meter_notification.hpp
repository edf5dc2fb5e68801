#pragma once
// The device's 43-byte meter notification and its four level bytes.

#include <array>
#include <optional>

#include "ui/controller/dpro_protocol.hpp"

namespace lumivane {

using MeterLevels = std::array<double, 4>;

inline constexpr std::size_t METER_FRAME_SIZE = 43;

// Levels 1-4 in frame order, each max(-90.0, -byte / 2); nothing when the frame is not a
// meter notification. Never fails.
std::optional<MeterLevels> decode_meter(ByteView frame);

}  // namespace lumivane
