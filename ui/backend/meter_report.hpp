#pragma once
// The meter reports the service composes itself: the demo's swinging levels and the offline
// report. The device's own report comes from the metered device.

#include "ui/common/json.hpp"

namespace lumivane {

// Four levels swinging with their own phases, in half decibels; `t` in monotonic seconds.
Json demo_meter_report(double t);

Json offline_meter_report(bool demo);

}  // namespace lumivane
