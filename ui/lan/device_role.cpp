/*
 * Converts a role to its text and back; both functions must use the same words, and unknown text
 * gives nullopt.
 */
#include "ui/lan/device_role.hpp"

namespace lumivane {

std::string role_text(DeviceRole role) { return role == DeviceRole::control ? "control" : "view only"; }

std::optional<DeviceRole> role_from_text(std::string_view text) {
  if (text == "control") return DeviceRole::control;
  if (text == "view only") return DeviceRole::view_only;
  return std::nullopt;
}

}  // namespace lumivane
