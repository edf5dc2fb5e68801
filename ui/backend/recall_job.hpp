#pragma once
// A recall as the service's worker runs it: what is asked, and the report it gives back.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ui/backend/recall_plan.hpp"
#include "ui/common/json.hpp"

namespace lumivane {

struct RecallOrder {
  ControlValues target{};
  RecallChoice choice;
  bool phantom_agreed = false;  // a person agreed to 48V going on; without it such a recall is refused
};

// A value the device holds other than the recall left it: someone else changed it meanwhile.
struct ChangedMeanwhile {
  std::size_t control = 0;
  int expected = 0;
  int found = 0;
};

struct RecallReport {
  bool planned = false;  // the plan was made, so the sets below are the whole story
  std::vector<RecallStep> applied;
  std::optional<RecallStep> failed;
  std::string failed_message;  // the device's own words for the failed set
  std::optional<int> device_holds;  // the failed set's control read after it; nothing when the read failed
  std::vector<RecallStep> not_applied;
  std::vector<ChangedMeanwhile> changed_meanwhile;
  std::vector<std::size_t> held;  // controls that differ but stay: held by a safe or left out
};

// The controls whose value `found` is neither `expected` nor, when a set failed partway,
// what that set would have made of it (`or_else`).
std::vector<ChangedMeanwhile> changed_meanwhile(const ControlValues& expected, const ControlValues& or_else,
                                                const ControlValues& found);

// The controls of `model` that differ from the preset but stay as they are: a safe or a
// leave-out holds them.
std::vector<std::size_t> held_controls(const RecallModel& model);

// {"applied", "failed" (with "device_holds"), "not_applied", "changed_meanwhile", "held"};
// the caller adds the state.
Json to_json(const RecallReport& report);

}  // namespace lumivane
