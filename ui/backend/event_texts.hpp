#pragma once
// The wording of the service's event log entries.

#include <cstddef>
#include <string>

#include "ui/backend/change.hpp"

namespace lumivane {

inline constexpr const char* LOST_CONNECTION_EVENT = "Connection lost. Displaying the last confirmed values.";
inline constexpr const char* DISCONNECTED_EVENT = "Disconnected. Last confirmed values retained.";

std::string connected_event(const std::string& device_ip);
std::string discovery_event(std::size_t found);

// "Input 1 · gain → 24 dB · confirmed", "Output link → On · demo".
std::string change_event(const Change& change, bool demo);

// A raw output level in dB, (raw − 255) / 2 in shortest form: "-127.5", "-1", "0".
std::string level_display(int raw);

}  // namespace lumivane
