#pragma once
// A recall: the sets that take the device from its confirmed values to a preset's, in an
// order the device accepts, and the preview of what happens to each of the sixteen values.
// Pure logic: it reads no device and no store.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/backend/change.hpp"
#include "ui/backend/preset.hpp"
#include "ui/backend/service_state.hpp"
#include "ui/common/json.hpp"

namespace lumivane {

// One of the sixteen values the device holds: a channel's setting, or a group's link
// (channel 0).
struct ControlKey {
  ControlGroup group = ControlGroup::input;
  int channel = 0;
  Control field = Control::link;

  bool operator==(const ControlKey&) const = default;
};

inline constexpr std::size_t CONTROL_COUNT = 16;

// Every control in the preview's order: both links, then inputs 1 and 2 (mode, PAD, 48V,
// HPF, gain), then outputs 1 and 2 (mute, level). Values and rows are indexed by it.
extern const std::array<ControlKey, CONTROL_COUNT> CONTROLS;

// "input.1.gain", "output.link": the page's name of a control.
std::string control_id(std::size_t control);
std::optional<std::size_t> control_named(std::string_view id);
std::size_t index_of(ControlGroup group, int channel, Control field);

// The sixteen values, indexed as CONTROLS; a switch holds 0 or 1.
using ControlValues = std::array<int, CONTROL_COUNT>;

ControlValues values_of(const DeviceSnapshot& snapshot);
ControlValues values_of(const PresetValues& values);
PresetValues preset_values(const ControlValues& values);

// A value as the set request writes it: true/false for a switch, else the integer.
Json value_json(std::size_t control, int value);

// The device's own rule for one set: PAD only while every affected input is in Line mode,
// a linked channel moves its partner, a link switched on copies channel 1 to channel 2.
// Returns the device's refusal, leaving `values` as it was, or nothing once applied.
std::optional<std::string> apply_set(ControlValues& values, std::size_t control, int value);

// One set of a recall.
struct RecallStep {
  std::size_t control = 0;
  int value = 0;
  int from = 0;         // the control's value just before this set
  bool linked = false;  // the set moves the partner channel too
  std::string note;     // why a set is there beyond the preset's value

  bool operator==(const RecallStep&) const = default;
};

// The set request that makes a step.
Change change_of(const RecallStep& step);

// What the device holds after a recall of `target` restricted to `included` (a flag per
// control): included values taken over, then channel 2 following channel 1 where linked.
ControlValues end_values(const ControlValues& current, const ControlValues& target,
                         const std::array<bool, CONTROL_COUNT>& included);

// The sets from `current` to `end`, each one valid when sent, in an order that keeps the
// recall quiet across all channels: a link turned off goes first, so later sets are not
// mirrored; every mute going on, then levels, gains and 48V going down; modes, HPF and PAD
// (changed in Line mode, through Line and back where it ends in Mic) while everything is down;
// then 48V, gains and levels going up, and the mutes going off last. A link turned on copies
// channel 1 once it holds its final values, after channel 2 was lowered by its own sets, so the
// copy only raises. Throws Failure when the sets would be refused or would not reach `end`.
std::vector<RecallStep> plan_sets(const ControlValues& current, const ControlValues& end);

// A standing safe: controls a recall leaves alone unless asked for them.
struct Safe {
  const char* id;
  const char* name;
  std::vector<std::size_t> controls;
};
const std::vector<Safe>& safes();

enum class RowStatus { changes, same, left_out, safe, copied, follows };
// "changes", "same", "left out", "safe", "copied by the link", "follows the link".
std::string_view status_name(RowStatus status);

// One control in the preview.
struct RecallRow {
  std::size_t control = 0;
  int from = 0;  // on the device now
  int to = 0;    // in the preset
  int end = 0;   // on the device after the recall
  RowStatus status = RowStatus::same;
  const Safe* safe = nullptr;  // the standing safe that holds this control, if any
  std::string note;
  std::string warning;  // 48V going on, or a link that would copy over safe controls
};

// What the user chose besides the preset.
struct RecallChoice {
  std::map<std::size_t, bool> ticks{};  // a control ticked in (true) or left out (false)
  std::vector<std::string> safe_ids{};  // the standing safes
  std::map<std::string, std::string> channel_names{};  // "input.1" to a name; default "Input 1"
};

struct RecallModel {
  std::vector<RecallRow> rows;  // one per control, in CONTROLS order
  ControlValues end{};
  std::vector<RecallStep> steps;
  std::string plan_error;  // the planner's refusal; no steps then
  std::vector<std::size_t> differing;  // controls whose preset value differs from the device's
};

// The preview and the plan from the device's confirmed values now. An included difference is
// one not left out and not held by a standing safe unless ticked; a link switched on that
// would copy channel 1 over safe controls of channel 2 waits for its own tick.
RecallModel recall_model(const ControlValues& current, const ControlValues& target, const RecallChoice& choice);

Json to_json(const RecallRow& row);
// {"control", "from", "to"}: one set as the plan lists it.
Json to_json(const RecallStep& step);

}  // namespace lumivane
