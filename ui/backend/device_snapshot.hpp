#pragma once
// Reading every value of a connected device into a device snapshot.

#include <array>

#include "ui/common/json.hpp"

namespace lumivane {

class DPRODevice;

struct SnapshotParameter {
  const char* name;
  int parameter;
  int datatype;
};

// The seven per-channel parameters of a snapshot, in reading order.
inline constexpr std::array<SnapshotParameter, 7> PARAMETERS = {{
    {"pad", 2, 4},
    {"hpf", 1, 4},
    {"phantom", 3, 4},
    {"gain", 4, 5},
    {"mute", 5, 4},
    {"level", 7, 6},
    {"mode", 8, 4},
}};

// Sixteen queries: channel 1's seven, channel 2's seven, then both link flags. The first
// failure propagates, so a snapshot is only ever returned whole.
Json read_snapshot(DPRODevice& device);

}  // namespace lumivane
