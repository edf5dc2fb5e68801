#pragma once
// The demo device: the values it starts from, and a change applied to a device snapshot
// under the rules the device itself follows (PAD only in Line mode, link copy, mirroring).

#include "ui/backend/change.hpp"
#include "ui/backend/service_state.hpp"

namespace lumivane {

inline constexpr const char* DEMO_LOCAL_IP = "169.254.105.31";
inline constexpr const char* DEMO_DEVICE_IP = "169.254.217.249";
inline constexpr const char* DEMO_INTERFACE = "Demo interface";
inline constexpr const char* DEMO_CANDIDATE = DEMO_DEVICE_IP;

// The device snapshot the demo device starts from.
DeviceSnapshot demo_snapshot();

// `snapshot` with `change` applied: PAD refused (InvalidInput) while an input it would
// change is in Mic mode, on and off alike; a link switched on makes channel 2 a copy of
// channel 1; any other control changes the addressed channel and, while its group is
// linked, the partner too.
DeviceSnapshot changed_snapshot(DeviceSnapshot snapshot, const Change& change);

}  // namespace lumivane
