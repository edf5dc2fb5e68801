#pragma once
// The body of a recall request, read strictly: a preset by name or values in the export
// format, the controls to leave out or to take in past a standing safe, and whether only the
// plan is wanted.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "ui/backend/preset.hpp"
#include "ui/common/json.hpp"

namespace lumivane {

struct RecallRequest {
  std::variant<std::string, PresetValues> target;  // a preset's name, or the values themselves
  std::vector<std::size_t> leave_out;              // controls, as indexed by CONTROLS
  std::vector<std::size_t> include;                // ticked in: a safe control, or a link over one
  bool dry_run = false;
  bool phantom_agreed = false;  // the user agreed to 48V going on
};

// InvalidInput names the first thing wrong.
RecallRequest recall_request_from_json(const Json& data);

}  // namespace lumivane
