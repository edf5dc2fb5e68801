#pragma once
// Reading every value of a connected device into a device snapshot.

#include <array>

#include "ui/backend/service_state.hpp"
#include "ui/controller/dpro_protocol.hpp"

namespace lumivane {

class DPRODevice;

// The seven per-channel parameters of a snapshot, in reading order.
inline constexpr std::array<ParameterInfo, 7> PARAMETERS = {
    catalogue_entry(PARAM_PAD),  catalogue_entry(PARAM_HPF),  catalogue_entry(PARAM_PHANTOM),
    catalogue_entry(PARAM_GAIN), catalogue_entry(PARAM_MUTE), catalogue_entry(PARAM_LEVEL),
    catalogue_entry(PARAM_MODE),
};

// Sixteen queries: channel 1's seven, channel 2's seven, then both link flags. The first
// failure propagates, so a snapshot is only ever returned whole.
DeviceSnapshot read_snapshot(DPRODevice& device);

}  // namespace lumivane
