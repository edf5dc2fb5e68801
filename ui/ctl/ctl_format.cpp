/*
 * Converts between the command line's units and the device's raw numbers, and lays values out as
 * text or JSON. change_for leads towards the device and refuses a value with no raw form; value_in
 * leads back, picking one control out of a snapshot. The text builders name controls through
 * control_words and print values through value_text, so a control reads the same in a single
 * answer, the state listing and a recall's report.
 */
#include "ui/ctl/ctl_format.hpp"

#include <fmt/format.h>

#include <cmath>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

constexpr const char* LEVEL_RANGE = "Output level must be -127.5–0 dB in 0.5 dB steps.";
constexpr const char* GAIN_RANGE = "Gain must be 0–66 dB in 3 dB steps.";

// Raw output levels are half-decibel steps below 255, which is 0 dB.
double level_db(int raw) {
  return (raw - 255) / 2.0;
}

const char* on_off(bool on) {
  return on ? "on" : "off";
}

}  // namespace

Change change_for(const SetCommand& set) {
  Change change;
  change.group = set.control.group;
  change.field = set.control.field;
  change.channel = set.control.channel;
  if (const auto* number = std::get_if<double>(&set.value)) {
    if (change.field == Control::level) {
      // The inverse of level_db: -6 gives 243. -6.3 gives 242.4, which is not whole, and 0.5 gives
      // 256, which is above the top; both are refused. Half decibels are exact in a double, so
      // comparing with floor needs no tolerance.
      const double raw = 255 + *number * 2;
      if (raw != std::floor(raw) || raw < 0 || raw > 255) throw InvalidInput(LEVEL_RANGE);
      change.value = static_cast<int>(raw);
    } else {
      // The service answers every whole number; the command line only keeps others from it.
      if (*number != std::floor(*number) || std::fabs(*number) > 1e6) throw InvalidInput(GAIN_RANGE);
      // The limit of 1e6 keeps this cast within int. A whole number such as 67 passes and is left
      // to the service to answer.
      change.value = static_cast<int>(*number);
    }
  } else if (const auto* mode = std::get_if<InputMode>(&set.value)) {
    change.value = static_cast<int>(*mode);
  } else {
    change.value = std::get<bool>(set.value) ? 1 : 0;
  }
  return change;
}

ControlValue value_in(const DeviceSnapshot& snapshot, const ControlRef& control) {
  // Links are answered first because they belong to a group and have no channel to index with.
  if (control.field == Control::link) {
    return control.group == ControlGroup::input ? snapshot.input_link : snapshot.output_link;
  }
  // Channels count from 1 and the arrays from 0. Anything but 2 reads the first entry, so callers
  // must pass 1 or 2.
  const std::size_t i = control.channel == 2 ? 1 : 0;
  const InputRecord& in = snapshot.inputs[i];
  const OutputRecord& out = snapshot.outputs[i];
  switch (control.field) {
    case Control::gain:
      return static_cast<double>(in.gain);
    case Control::phantom:
      return in.phantom;
    case Control::hpf:
      return in.hpf;
    case Control::pad:
      return in.pad;
    case Control::mode:
      return in.mode == 1 ? InputMode::line : InputMode::mic;
    case Control::level:
      return level_db(out.level);
    case Control::mute:
      return out.mute;
    case Control::link:
      break;
  }
  return false;
}

std::string value_text(const ControlValue& value) {
  // Prints the shortest form of the number: "18 dB" for 18.0, "-6.5 dB" for -6.5.
  if (const auto* number = std::get_if<double>(&value)) return fmt::format("{} dB", *number);
  if (const auto* mode = std::get_if<InputMode>(&value)) return *mode == InputMode::line ? "line" : "mic";
  return on_off(std::get<bool>(value));
}

std::string control_words(const ControlRef& control) {
  if (control.field == Control::link)
    return control.group == ControlGroup::input ? "link inputs" : "link outputs";
  return fmt::format("{} {} {}", name_of(control.group), control.channel, name_of(control.field));
}

Json value_answer(const ControlRef& control, const ControlValue& value) {
  Json answer = Json::object();
  answer["control"] = control_words(control);
  if (const auto* number = std::get_if<double>(&value)) {
    // Whole decibels stay integers in the JSON, as the page's gain is.
    if (*number == std::floor(*number))
      answer["value"] = static_cast<long long>(*number);
    else
      answer["value"] = *number;
  } else if (const auto* mode = std::get_if<InputMode>(&value)) {
    answer["value"] = *mode == InputMode::line ? "line" : "mic";
  } else {
    answer["value"] = std::get<bool>(value);
  }
  answer["text"] = value_text(value);
  return answer;
}

std::string state_text(const ServiceState& state) {
  std::string out;
  out += fmt::format("connected {}\n", state.connected ? "yes" : "no");
  if (state.demo) out += "demo yes\n";
  if (state.device_ip) out += fmt::format("device {}\n", *state.device_ip);
  // Either part may be missing: the name is then left blank, or the address in brackets left out.
  // With neither, there is no line at all.
  if (state.interface || state.local_ip) {
    out += fmt::format("interface {}{}\n", state.interface.value_or(""),
                       state.local_ip ? fmt::format(" ({})", *state.local_ip) : std::string());
  }
  if (state.busy) out += fmt::format("busy {}\n", *state.busy);
  if (state.error) out += fmt::format("error {}\n", *state.error);
  // Without a snapshot the listing ends after the connection lines.
  if (!state.snapshot) return out;
  const DeviceSnapshot& s = *state.snapshot;
  for (int channel = 1; channel <= 2; ++channel) {
    for (Control field : {Control::gain, Control::phantom, Control::hpf, Control::pad, Control::mode}) {
      const ControlRef ref{ControlGroup::input, field, channel};
      out += control_words(ref) + " " + value_text(value_in(s, ref)) + "\n";
    }
  }
  for (int channel = 1; channel <= 2; ++channel) {
    for (Control field : {Control::level, Control::mute}) {
      const ControlRef ref{ControlGroup::output, field, channel};
      out += control_words(ref) + " " + value_text(value_in(s, ref)) + "\n";
    }
  }
  for (ControlGroup group : {ControlGroup::input, ControlGroup::output}) {
    // The 0 is the channel a parsed link has as well; control_words does not print it.
    const ControlRef ref{group, Control::link, 0};
    out += control_words(ref) + " " + value_text(value_in(s, ref)) + "\n";
  }
  return out;
}

namespace {

std::string set_words(const ReportedSet& set) {
  return fmt::format("{} {} \u2192 {}", control_words(set.control), value_text(set.from), value_text(set.to));
}

std::string held_words(std::size_t held) {
  return fmt::format("{} value{} held by safes or left out", held, held == 1 ? "" : "s");
}

}  // namespace

std::string recall_text(const std::string& name, const RecallAnswer& answer) {
  // An unset count means the report was not had, so the text claims no number of changes.
  if (!answer.applied) return fmt::format("Recalled \u201c{}\u201d.", name);
  std::string text;
  const std::size_t applied = *answer.applied;
  if (answer.failed) {
    // The total is the applied sets, the one that failed and those not reached: 3 applied with 2
    // not applied reads "3 of 6".
    text = fmt::format("Recall of \u201c{}\u201d stopped: {} of {} changes applied.", name, applied,
                       applied + 1 + answer.not_applied_sets.size());
    for (const ReportedSet& set : answer.applied_sets) text += "\napplied: " + set_words(set);
    text += "\nfailed: " + set_words(*answer.failed) + ": " + answer.failed_message;
    const std::string control = control_words(answer.failed->control);
    // An empty device_holds means the value was not read back, which is said outright so that the
    // set's old or new value is not taken for the present one.
    text += answer.device_holds ? fmt::format("\nthe device holds {} {}", control, value_text(*answer.device_holds))
                                : fmt::format("\nwhat the device holds for {} could not be read", control);
    for (const ReportedSet& set : answer.not_applied_sets) text += "\nnot applied: " + set_words(set);
  } else if (applied == 0) {
    // With no changes applied, a held count explains why the preset may still differ from the
    // device; at zero the values already matched.
    text = answer.held ? fmt::format("Recalled \u201c{}\u201d: nothing changed; {}.", name, held_words(answer.held))
                       : fmt::format("Recalled \u201c{}\u201d: nothing needed changing.", name);
  } else {
    text = fmt::format("Recalled \u201c{}\u201d: {} change{} applied{}.", name, applied, applied == 1 ? "" : "s",
                       answer.held ? "; " + held_words(answer.held) : std::string());
  }
  // Added to both complete and stopped recalls, since the device can differ from what the recall
  // left after either.
  for (const ReportedChange& change : answer.changed_meanwhile) {
    text += fmt::format("\nchanged meanwhile: {} {} (the recall left it {})", control_words(change.control),
                        value_text(change.found), value_text(change.expected));
  }
  // Complete recalls already have the held count in their sentence, so only a stopped one needs
  // this line.
  if (answer.failed && answer.held) text += "\n" + held_words(answer.held) + ".";
  return text;
}

std::string connection_text(const ServiceState& state) {
  if (!state.connected) return "disconnected";
  // An absent address is replaced by "the device", so the sentence stays whole.
  std::string text = "connected to " + state.device_ip.value_or("the device");
  if (state.interface) text += " via " + *state.interface;
  return text;
}

}  // namespace lumivane
