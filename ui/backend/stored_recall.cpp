/*
 * Prepares a recall from what the store holds: one function fills an order's choices from the
 * settings, the other looks up a preset's values by name. Both accept a null store.
 */
#include "ui/backend/stored_recall.hpp"

#include <algorithm>

#include "ui/backend/preset_store.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/name_rule.hpp"

namespace lumivane {

RecallOrder standing_order(PresetStore* store) {
  RecallOrder order;
  if (store) {
    // A local copy, so moving its members out leaves the store's settings untouched.
    StoreSettings settings = store->settings().settings;
    order.choice.safe_ids = std::move(settings.safes);
    order.choice.channel_names = std::move(settings.channel_names);
  }
  return order;
}

ControlValues preset_named(PresetStore* store, const std::string& typed) {
  // Names are stored trimmed; a name typed with a line end still finds its preset.
  const std::string name = trim_name(typed);
  // A null store gives an empty list and so ends in the same Failure as an unknown name.
  const std::vector<Preset> presets = store ? store->presets().presets : std::vector<Preset>{};
  auto it = std::find_if(presets.begin(), presets.end(), [&](const Preset& p) { return p.name == name; });
  if (it == presets.end()) throw Failure("No preset is named “" + name + "”.");
  return values_of(it->values);
}

}  // namespace lumivane
