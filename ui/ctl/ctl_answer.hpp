#pragma once
// The service's answers as lumivane-ctl reads them: JSON in, typed values out. A reader
// refuses (InvalidInput) what no Lumivane would send.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ui/backend/service_state.hpp"
#include "ui/common/json.hpp"
#include "ui/ctl/ctl_command.hpp"

namespace lumivane {

// The state record's members the command line shows; the event log is left out.
ServiceState state_from_json(const Json& record);

// One set of a recall's report, in the page's units.
struct ReportedSet {
  ControlRef control;
  ControlValue from;
  ControlValue to;
};

// A value the device held after a recall other than the recall left it.
struct ReportedChange {
  ControlRef control;
  ControlValue expected;
  ControlValue found;
};

// What a recall's answer says beside its state.
struct RecallAnswer {
  // Not known when the recall outlasted its request and only the state after it was read.
  std::optional<std::size_t> applied;
  std::optional<std::size_t> not_applied;
  std::optional<std::string> error;
  std::vector<ReportedSet> applied_sets;
  std::optional<ReportedSet> failed;
  std::string failed_message;
  std::optional<ControlValue> device_holds;  // what the failed set's control holds; unknown when not read
  std::vector<ReportedSet> not_applied_sets;
  std::vector<ReportedChange> changed_meanwhile;
  std::size_t held = 0;  // values held by safes or left out
};

// A recall's answer, or the state record that stands for it when the report was not had.
RecallAnswer recall_from_json(const Json& answer);

// The inputs whose 48V a recall's dry run shows going on: off now, on at its end.
std::vector<int> phantom_going_on(const Json& dry_run);

// The "error" member of a refusal, if it has a text one.
std::optional<std::string> error_of(const Json& answer);

}  // namespace lumivane
