#pragma once
// What a paired phone or tablet may do: change settings, or only watch.

#include <optional>
#include <string>
#include <string_view>

namespace lumivane {

enum class DeviceRole { control, view_only };

// "control" or "view only", as the page and the file write them.
std::string role_text(DeviceRole role);
std::optional<DeviceRole> role_from_text(std::string_view text);

}  // namespace lumivane
