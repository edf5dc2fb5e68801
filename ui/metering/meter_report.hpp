#pragma once
// The meter report of a connected (or once connected) device, computed from the latest
// decoded levels and the time they came.

#include <cstdint>
#include <optional>

#include "ui/common/json.hpp"
#include "ui/metering/meter_notification.hpp"

namespace lumivane {

// Levels count as live for less than this many seconds after their notification.
inline constexpr double METER_LIVE_SECONDS = 1.0;

struct MeterSample {
  std::optional<MeterLevels> values;
  std::optional<double> time;  // monotonic seconds of the latest notification
  std::int64_t sequence = 0;   // notifications decoded since the device object was made
};

// {"valid", "levels", "age_seconds", "sequence", "demo", "status"} at monotonic time `now`;
// status is "live", "stale", "waiting" or "offline".
Json meter_report(bool running, const MeterSample& sample, double now);

}  // namespace lumivane
