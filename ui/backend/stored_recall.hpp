#pragma once
// A recall as the store sets it up: the standing safes and channel names from the settings,
// and a saved preset's values found by its name.

#include <string>

#include "ui/backend/recall_job.hpp"

namespace lumivane {

class PresetStore;

// An order with the settings' standing safes and channel names and no target yet; without
// a store, the bare order.
RecallOrder standing_order(PresetStore* store);

// The values of the preset named exactly `name`; Failure when none is.
ControlValues preset_named(PresetStore* store, const std::string& name);

}  // namespace lumivane
