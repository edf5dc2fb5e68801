#pragma once
// One "set" request once validated: which control of which channel, and the value, typed.
// Validation refuses with the first failing rule's message; past it nothing compares names.

#include <string_view>

#include "ui/common/json.hpp"

namespace lumivane {

enum class ControlGroup { input, output };

// The controls a set request can name; `link` belongs to both groups.
enum class Control { gain, phantom, hpf, pad, mode, link, level, mute };

struct Change {
  ControlGroup group = ControlGroup::input;
  Control field = Control::gain;
  int channel = 0;  // 1 or 2; 0 for a link
  int value = 0;    // the integer, or 1 for on and 0 for off
};

// The request's own names, which are also the device snapshot's member names.
std::string_view name_of(ControlGroup group);
std::string_view name_of(Control control);

// On/off controls; the others take an integer.
bool is_switch(Control control);

// The value as the request wrote it: a JSON boolean for a switch, an integer otherwise.
Json value_json(const Change& change);

// The request object to a change, or InvalidInput with the first failing rule's message.
Change validate_change(const Json& data);

// The request object that `validate_change` reads back as `change`.
Json change_request(const Change& change);

}  // namespace lumivane
