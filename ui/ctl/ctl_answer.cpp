/*
 * Turns the service's JSON answers into typed values, stopping with InvalidInput at a required
 * member that is absent or of the wrong type. Small readers for one member each carry the checks,
 * and the larger readers are built from them. A recall's sets go through control_of first, because
 * value_of needs the control's field to know which JSON type to expect and how to convert it.
 */
#include "ui/ctl/ctl_answer.hpp"

#include "ui/backend/recall_plan.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

[[noreturn]] void malformed(const std::string& what) {
  throw InvalidInput("The answer's " + what + " is not Lumivane's.");
}

// member_or_null gives null both for an absent member and for one that is null, so the second test
// tells them apart. A member that is present but null is returned, which lets state_from_json
// accept a null snapshot.
const Json& member(const Json& object, const char* name) {
  const Json& value = member_or_null(object, name);
  if (value.is_null() && !(object.is_object() && object.contains(name))) malformed(name);
  return value;
}

bool flag(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_boolean()) malformed(name);
  return value.get<bool>();
}

// A number written with a fraction, even 18.0, is parsed as floating point and refused.
int whole(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_number_integer()) malformed(name);
  return value.get<int>();
}

// Looser than member: absent and null both mean no text. A value of another type is still refused.
std::optional<std::string> text_or_null(const Json& object, const char* name) {
  const Json& value = member_or_null(object, name);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) malformed(name);
  return value.get<std::string>();
}

DeviceSnapshot snapshot_from_json(const Json& value) {
  DeviceSnapshot snapshot;
  const Json& inputs = member(value, "inputs");
  const Json& outputs = member(value, "outputs");
  // The sizes have to be checked before the loop, since indexing a const JSON array past its end
  // is undefined.
  if (!inputs.is_array() || inputs.size() != 2 || !outputs.is_array() || outputs.size() != 2)
    malformed("snapshot");
  for (std::size_t i = 0; i < 2; ++i) {
    InputRecord& in = snapshot.inputs[i];
    in.channel = whole(inputs[i], "channel");
    in.gain = whole(inputs[i], "gain");
    in.phantom = flag(inputs[i], "phantom");
    in.hpf = flag(inputs[i], "hpf");
    in.pad = flag(inputs[i], "pad");
    in.mode = whole(inputs[i], "mode");
    OutputRecord& out = snapshot.outputs[i];
    out.channel = whole(outputs[i], "channel");
    out.level = whole(outputs[i], "level");
    out.mute = flag(outputs[i], "mute");
  }
  snapshot.input_link = flag(value, "input_link");
  snapshot.output_link = flag(value, "output_link");
  return snapshot;
}

}  // namespace

ServiceState state_from_json(const Json& record) {
  if (!record.is_object()) malformed("state");
  ServiceState state;
  state.connected = flag(record, "connected");
  state.demo = flag(record, "demo");
  state.busy = text_or_null(record, "busy");
  state.error = text_or_null(record, "error");
  state.local_ip = text_or_null(record, "local_ip");
  state.device_ip = text_or_null(record, "device_ip");
  state.interface = text_or_null(record, "interface");
  const Json& snapshot = member(record, "snapshot");
  // A null snapshot leaves state.snapshot empty, which is how callers see that there are no values
  // to show.
  if (!snapshot.is_null()) state.snapshot = snapshot_from_json(snapshot);
  return state;
}

namespace {

// A control's id as the service names it ("input.1.gain") as the command line does.
ControlRef control_of(const Json& id) {
  // A non-string id and an unknown name both end as nullopt, so one test refuses them. Otherwise
  // the index picks the row of CONTROLS that gives group, field and channel.
  const auto index = id.is_string() ? control_named(id.get<std::string>()) : std::nullopt;
  if (!index) malformed("control");
  const ControlKey& key = CONTROLS[*index];
  return {key.group, key.field, key.channel};
}

// A value in the service's units (gain dB, raw level, mode 0/1, switches true/false) in the page's.
ControlValue value_of(const ControlRef& control, const Json& value) {
  switch (control.field) {
    case Control::gain:
    case Control::level:
    case Control::mode: {
      if (!value.is_number_integer()) malformed("value");
      const int n = value.get<int>();
      if (control.field == Control::gain) return static_cast<double>(n);
      // Raw 255 is 0 dB and each step below it is half a decibel, so 243 gives -6.0 and 0 gives
      // -127.5.
      if (control.field == Control::level) return (n - 255) / 2.0;
      return n == 1 ? InputMode::line : InputMode::mic;
    }
    // Takes the on/off controls, the links among them; a 0 or 1 in place of a boolean is refused.
    default:
      if (!value.is_boolean()) malformed("value");
      return value.get<bool>();
  }
}

ReportedSet set_of(const Json& step) {
  const ControlRef control = control_of(member(step, "control"));
  return {control, value_of(control, member(step, "from")), value_of(control, member(step, "to"))};
}

std::vector<ReportedSet> sets_of(const Json& list, const char* name) {
  if (!list.is_array()) malformed(name);
  std::vector<ReportedSet> out;
  for (const Json& step : list) out.push_back(set_of(step));
  return out;
}

}  // namespace

RecallAnswer recall_from_json(const Json& answer) {
  if (!answer.is_object()) malformed("recall report");
  RecallAnswer recall;
  recall.error = error_of(answer);
  // A state record has "connected" but no "applied". It returns with both counts unset, which
  // recall_text takes as "recalled, details unknown". An answer with neither member goes on and is
  // refused by the next line.
  if (!answer.contains("applied") && answer.contains("connected")) return recall;
  recall.applied_sets = sets_of(member(answer, "applied"), "applied");
  recall.not_applied_sets = sets_of(member(answer, "not_applied"), "not_applied");
  recall.applied = recall.applied_sets.size();
  recall.not_applied = recall.not_applied_sets.size();
  const Json& failed = member_or_null(answer, "failed");
  if (!failed.is_null()) {
    // Has to be filled before device_holds, whose conversion takes its control from here.
    recall.failed = set_of(failed);
    const auto message = text_or_null(failed, "message");
    recall.failed_message = message.value_or("");
    const Json& holds = member_or_null(failed, "device_holds");
    if (!holds.is_null()) recall.device_holds = value_of(recall.failed->control, holds);
  }
  const Json& changed = member_or_null(answer, "changed_meanwhile");
  // An absent or non-array list counts as no changes, but each item of a list that is there must
  // be complete.
  if (changed.is_array()) {
    for (const Json& item : changed) {
      const ControlRef control = control_of(member(item, "control"));
      recall.changed_meanwhile.push_back(
          {control, value_of(control, member(item, "expected")), value_of(control, member(item, "found"))});
    }
  }
  const Json& held = member_or_null(answer, "held");
  if (held.is_array()) recall.held = held.size();
  return recall;
}

std::vector<int> phantom_going_on(const Json& dry_run) {
  const Json& rows = member(dry_run, "rows");
  if (!rows.is_array()) malformed("rows");
  std::vector<int> out;
  // Channels form the outer loop, so the result is in ascending order whatever the order of the
  // rows. "from" and "end" are required only in the phantom rows; other rows are passed over
  // unread.
  for (int channel = 1; channel <= 2; ++channel) {
    const std::string id = "input." + std::to_string(channel) + ".phantom";
    for (const Json& row : rows) {
      if (member_or_null(row, "control") != id) continue;
      if (!flag(row, "from") && flag(row, "end")) out.push_back(channel);
    }
  }
  return out;
}

std::optional<std::string> error_of(const Json& answer) {
  // Does not refuse anything: an "error" that is absent, null or not text gives nullopt, and the
  // caller chooses its own wording.
  const Json& error = member_or_null(answer, "error");
  if (!error.is_string()) return std::nullopt;
  return error.get<std::string>();
}

}  // namespace lumivane
