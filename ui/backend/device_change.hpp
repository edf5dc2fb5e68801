#pragma once
// A validated change made on a device through its confirmed setter.

#include "ui/backend/change.hpp"

namespace lumivane {

class DPRODevice;

// Calls the control's setter: the link setters with the value alone, every other one with
// the channel and the value. Fails as the setter does.
void apply_change(DPRODevice& device, const Change& change);

}  // namespace lumivane
