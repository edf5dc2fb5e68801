#pragma once
// The edits of the stored preset list, apart from any file: each takes the list as it is and
// answers the list it becomes, or throws InvalidInput (a bad request) or Failure (a name
// that clashes or is missing) and changes nothing.

#include <string>
#include <vector>

#include "ui/backend/preset.hpp"

namespace lumivane {

// `base`, or "base (2)", "base (3)" ..., whichever no preset of `list` holds.
std::string free_name(const std::string& base, const std::vector<Preset>& list);

// Adds `preset` at the end; a preset of the same name is refused unless `replace`, which
// puts the new one in its place.
std::vector<Preset> save_preset(std::vector<Preset> list, Preset preset, bool replace);
std::vector<Preset> rename_preset(std::vector<Preset> list, const std::string& name, const std::string& new_name);
std::vector<Preset> delete_preset(std::vector<Preset> list, const std::string& name);
// `names` must name every preset once.
std::vector<Preset> reorder_presets(std::vector<Preset> list, const std::vector<std::string>& names);
// Adds all of `found` after the list or nothing; a name already taken becomes "Name (2)".
std::vector<Preset> import_presets(std::vector<Preset> list, const std::vector<Preset>& found);

}  // namespace lumivane
