#pragma once
// What lumivane-ctl sends and prints, made from typed values alone: the set request for a
// command, a control's value in the page's units, and the text and JSON forms of answers.

#include <string>

#include "ui/backend/change.hpp"
#include "ui/backend/service_state.hpp"
#include "ui/ctl/ctl_answer.hpp"
#include "ui/ctl/ctl_command.hpp"

namespace lumivane {

// The change the service is asked for. A gain goes as written, so the service's own rule
// answers it; a level the device has no step for is refused here (InvalidInput), since its
// raw form would only confuse.
Change change_for(const SetCommand& set);

// The control's confirmed value in `snapshot`.
ControlValue value_in(const DeviceSnapshot& snapshot, const ControlRef& control);

// As the page shows it: "18 dB", "-6.5 dB", "on", "mic".
std::string value_text(const ControlValue& value);

// The words that name the control: "input 1 gain", "link inputs".
std::string control_words(const ControlRef& control);

// {"control": "input 1 gain", "value": 18, "text": "18 dB"}; the value in the page's units,
// a boolean for on/off and "mic"/"line" for a mode.
Json value_answer(const ControlRef& control, const ControlValue& value);

// One line per fact, "input 1 gain 18 dB" and the like, so a script can pick a line.
std::string state_text(const ServiceState& state);

// "Recalled “Soundcheck A”: 3 changes applied."
std::string recall_text(const std::string& name, const RecallAnswer& answer);

// After a connect or a disconnect: "connected to 169.254.217.249 via en0" or "disconnected".
std::string connection_text(const ServiceState& state);

}  // namespace lumivane
