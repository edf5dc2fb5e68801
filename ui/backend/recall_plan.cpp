/*
 * Works out what a recall would change and the order of device sets that gets there quietly. Every
 * control has one index into CONTROLS, and ControlValues holds a plain number per index, so
 * snapshots and presets compare in the same form. recall_model combines the preset with ticks and
 * safes, lets end_values settle where each control ends up, builds a row per control, and hands
 * the current and end values to plan_sets. The planner runs each set through apply_set on a
 * simulated device, so later steps see the links and copies that earlier ones caused.
 */
#include "ui/backend/recall_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

constexpr ControlGroup GROUPS[] = {ControlGroup::input, ControlGroup::output};
constexpr Control INPUT_FIELDS[] = {Control::mode, Control::pad, Control::phantom, Control::hpf, Control::gain};
constexpr Control OUTPUT_FIELDS[] = {Control::mute, Control::level};
constexpr const char* PAD_REASON = "PAD is available only in Line mode.";

std::vector<Control> fields_of(ControlGroup group) {
  if (group == ControlGroup::input) return {std::begin(INPUT_FIELDS), std::end(INPUT_FIELDS)};
  return {std::begin(OUTPUT_FIELDS), std::end(OUTPUT_FIELDS)};
}

std::array<ControlKey, CONTROL_COUNT> make_controls() {
  std::array<ControlKey, CONTROL_COUNT> out{};
  std::size_t at = 0;
  // This order fixes every index: the links are 0 and 1, Input 1 is 2 to 6, Input 2 is 7 to 11,
  // Output 1 is 12 and 13, Output 2 is 14 and 15. CONTROL_COUNT has to agree with these 16.
  for (ControlGroup g : GROUPS) out[at++] = ControlKey{g, 0, Control::link};
  for (ControlGroup g : GROUPS) {
    for (int ch = 1; ch <= 2; ++ch) {
      for (Control f : fields_of(g)) out[at++] = ControlKey{g, ch, f};
    }
  }
  return out;
}

std::size_t link_of(ControlGroup group) { return index_of(group, 0, Control::link); }
std::size_t partner_of(std::size_t c) {
  const ControlKey& k = CONTROLS[c];
  return index_of(k.group, 3 - k.channel, k.field);
}
bool is_link(std::size_t c) { return CONTROLS[c].field == Control::link; }

// The page's words for a setting, as the panel names it.
std::string_view field_words(Control field) {
  switch (field) {
    case Control::phantom:
      return "48V";
    case Control::hpf:
      return "HPF";
    case Control::pad:
      return "PAD";
    default:
      return name_of(field);
  }
}

std::string group_word(ControlGroup group) { return group == ControlGroup::input ? "Input" : "Output"; }

using Labels = std::map<std::string, std::string>;

Labels labels_of(const RecallChoice& choice) {
  // All four keys are filled first and unknown ones in the choice are ignored, so the labels.at()
  // calls further down find their entry as long as label_key spells the keys the same way.
  Labels labels = {{"input.1", "Input 1"}, {"input.2", "Input 2"}, {"output.1", "Output 1"}, {"output.2", "Output 2"}};
  for (const auto& [key, name] : choice.channel_names) {
    if (labels.contains(key)) labels[key] = name;
  }
  return labels;
}

std::string label_key(ControlGroup group, int channel) {
  return fmt::format("{}.{}", name_of(group), channel);
}

std::string control_label(std::size_t c, const Labels& labels) {
  const ControlKey& k = CONTROLS[c];
  if (k.field == Control::link) return group_word(k.group) + " link";
  return fmt::format("{} \u00b7 {}", labels.at(label_key(k.group, k.channel)), field_words(k.field));
}

// A value as the preview shows it, its unit said once after the arrow; minus signs are U+2212.
std::string value_words(Control field, int v) {
  switch (field) {
    case Control::gain:
      return std::to_string(v);
    case Control::level: {
      // Levels count half decibels with 255 as 0 dB: 255 gives 0.0, 254 gives -0.5 and 235 gives
      // -10.0.
      std::string text = fmt::format("{:.1f}", (v - 255) / 2.0);
      if (text.starts_with('-')) text = "\u2212" + text.substr(1);
      return text;
    }
    case Control::mode:
      return v == 1 ? "Line" : "Mic";
    default:
      return v ? "On" : "Off";
  }
}

// "Input 1 · gain 24 → 30 dB".
std::string change_text(std::size_t c, int from, int to, const Labels& labels) {
  const Control f = CONTROLS[c].field;
  const char* unit = f == Control::gain || f == Control::level ? " dB" : "";
  return fmt::format("{} {} \u2192 {}{}", control_label(c, labels), value_words(f, from), value_words(f, to), unit);
}

// The order of `ids` does not matter, and since safes() puts each control in one safe, at most one
// can match. The pointer leads into that static list and stays valid.
const Safe* safe_of(std::size_t c, const std::vector<std::string>& ids) {
  for (const Safe& s : safes()) {
    if (std::find(ids.begin(), ids.end(), s.id) == ids.end()) continue;
    if (std::find(s.controls.begin(), s.controls.end(), c) != s.controls.end()) return &s;
  }
  return nullptr;
}

using Included = std::array<bool, CONTROL_COUNT>;

}  // namespace

// Filled while the program starts, and index_of searches it, so static initialisers in other files
// must not count on it.
const std::array<ControlKey, CONTROL_COUNT> CONTROLS = make_controls();

// The channel is ignored for a link, which has none. A combination that does not exist, such as a
// gain on an output, throws.
std::size_t index_of(ControlGroup group, int channel, Control field) {
  for (std::size_t i = 0; i < CONTROL_COUNT; ++i) {
    const ControlKey& k = CONTROLS[i];
    if (k.group == group && k.field == field && (field == Control::link || k.channel == channel)) return i;
  }
  throw Failure("No such control.");
}

std::string control_id(std::size_t control) {
  const ControlKey& k = CONTROLS.at(control);
  if (k.field == Control::link) return fmt::format("{}.link", name_of(k.group));
  return fmt::format("{}.{}.{}", name_of(k.group), k.channel, name_of(k.field));
}

std::optional<std::size_t> control_named(std::string_view id) {
  for (std::size_t i = 0; i < CONTROL_COUNT; ++i) {
    if (control_id(i) == id) return i;
  }
  return std::nullopt;
}

ControlValues values_of(const DeviceSnapshot& snapshot) {
  PresetValues v;
  v.inputs = snapshot.inputs;
  v.outputs = snapshot.outputs;
  v.input_link = snapshot.input_link;
  v.output_link = snapshot.output_link;
  return values_of(v);
}

ControlValues values_of(const PresetValues& values) {
  ControlValues out{};
  out[link_of(ControlGroup::input)] = values.input_link ? 1 : 0;
  out[link_of(ControlGroup::output)] = values.output_link ? 1 : 0;
  for (int ch = 1; ch <= 2; ++ch) {
    const InputRecord& in = values.inputs[static_cast<std::size_t>(ch - 1)];
    out[index_of(ControlGroup::input, ch, Control::mode)] = in.mode;
    out[index_of(ControlGroup::input, ch, Control::pad)] = in.pad ? 1 : 0;
    out[index_of(ControlGroup::input, ch, Control::phantom)] = in.phantom ? 1 : 0;
    out[index_of(ControlGroup::input, ch, Control::hpf)] = in.hpf ? 1 : 0;
    out[index_of(ControlGroup::input, ch, Control::gain)] = in.gain;
    const OutputRecord& o = values.outputs[static_cast<std::size_t>(ch - 1)];
    out[index_of(ControlGroup::output, ch, Control::mute)] = o.mute ? 1 : 0;
    out[index_of(ControlGroup::output, ch, Control::level)] = o.level;
  }
  return out;
}

PresetValues preset_values(const ControlValues& v) {
  auto at = [&](ControlGroup g, int ch, Control f) { return v[index_of(g, ch, f)]; };
  PresetValues out;
  for (int ch = 1; ch <= 2; ++ch) {
    out.inputs[static_cast<std::size_t>(ch - 1)] =
        InputRecord{ch, at(ControlGroup::input, ch, Control::gain), at(ControlGroup::input, ch, Control::phantom) != 0,
                    at(ControlGroup::input, ch, Control::hpf) != 0, at(ControlGroup::input, ch, Control::pad) != 0,
                    at(ControlGroup::input, ch, Control::mode)};
    out.outputs[static_cast<std::size_t>(ch - 1)] =
        OutputRecord{ch, at(ControlGroup::output, ch, Control::level), at(ControlGroup::output, ch, Control::mute) != 0};
  }
  out.input_link = v[link_of(ControlGroup::input)] != 0;
  out.output_link = v[link_of(ControlGroup::output)] != 0;
  return out;
}

Json value_json(std::size_t control, int value) {
  if (is_switch(CONTROLS.at(control).field)) return value != 0;
  return value;
}

// Plays one set on `v` the way the planner assumes the device does. A link going on copies channel
// 1 over channel 2; going off, it changes nothing else. While linked, a set moves both channels.
// The result is the reason for a refusal, or nothing when the set was made.
std::optional<std::string> apply_set(ControlValues& v, std::size_t c, int value) {
  const ControlKey& k = CONTROLS.at(c);
  if (k.field == Control::link) {
    v[c] = value;
    if (value) {
      for (Control f : fields_of(k.group)) v[index_of(k.group, 2, f)] = v[index_of(k.group, 1, f)];
    }
    return std::nullopt;
  }
  const bool linked = v[link_of(k.group)] != 0;
  // PAD, on or off, needs Line on every input the set moves: with the inputs linked and Input 2 in
  // Mic, a PAD set on Input 1 is refused. The check comes before any write, so a refusal leaves
  // `v` as it was.
  if (k.field == Control::pad) {
    for (int ch = 1; ch <= 2; ++ch) {
      if ((linked || ch == k.channel) && v[index_of(ControlGroup::input, ch, Control::mode)] != 1) return PAD_REASON;
    }
  }
  v[c] = value;
  if (linked) v[partner_of(c)] = value;
  return std::nullopt;
}

Change change_of(const RecallStep& step) {
  const ControlKey& k = CONTROLS.at(step.control);
  return Change{k.group, k.field, k.channel, step.value};
}

// Included controls take the preset's value and the rest keep theirs, then a link that is on at
// the end overrides channel 2, included or not. With gain 1 going from 24 to 30, gain 2 left out
// at 20 and the link on, both end at 30.
ControlValues end_values(const ControlValues& current, const ControlValues& target, const Included& included) {
  ControlValues end = current;
  for (std::size_t c = 0; c < CONTROL_COUNT; ++c) {
    if (included[c]) end[c] = target[c];
  }
  for (ControlGroup g : GROUPS) {
    if (!end[link_of(g)]) continue;
    for (Control f : fields_of(g)) end[index_of(g, 2, f)] = end[index_of(g, 1, f)];
  }
  return end;
}

namespace {

// How loud a value leaves its channel, for the order rules: a mute or PAD on and 48V off are
// the quieter side. Mode and HPF are neither; they change while every gain is down.
int loudness(Control field, int value) {
  switch (field) {
    case Control::mute:
    case Control::pad:
      return value ? 0 : 1;
    default:
      return value;
  }
}

// The sets of one recall, in the order that keeps it quiet across all channels: links going off
// first, so nothing later is mirrored; then every mute going on, every level, gain and 48V going
// down; at the lowest point the modes and HPF, with PAD changed while its inputs are in Line;
// then 48V and the gains going up, the levels, the mutes going off, each once every value before
// it holds. A link going on copies channel 1 once it holds its values: channel 2 is lowered by
// its own sets with every other channel, so the copy only raises it (and where a mute goes off,
// the output's copy only unmutes: channel 2's level rises by its own set before).
class RecallPlanner {
 public:
  // `end` is kept by reference and must outlive the planner. plan() uses up the simulation and
  // moves the steps out, so one planner makes one plan.
  RecallPlanner(const ControlValues& current, const ControlValues& end) : sim_(current), end_(end) {}

  std::vector<RecallStep> plan() {
    for (ControlGroup g : GROUPS) {
      if (linked(g) && !end_[link_of(g)]) push(link_of(g), 0);
    }
    // Taken before the sets below change the simulated mutes. It later makes channel 2 of a
    // joining output set its own level, so that level is reached before the link's copy takes the
    // mute off.
    bool mute_goes_off = false;
    for (int ch = 1; ch <= 2; ++ch) {
      const std::size_t c = index_of(ControlGroup::output, ch, Control::mute);
      mute_goes_off = mute_goes_off || (sim_[c] && !end_[c]);
    }
    for (Control f : {Control::mute, Control::level, Control::gain, Control::phantom}) lower(f);
    std::vector<std::size_t> through_line;
    for (std::size_t c : channels(Control::mode, true)) {
      // Tells whether a PAD set will follow on this input. Channel 2 of a joining link gets its
      // own PAD set only to switch it on; switching it off is left to the link's copy.
      const bool pad_set = joining_partner(c) ? needs_lowering(pad_of(c)) : differs(pad_of(c));
      const bool wants_line = end_[c] == 1 && differs(c) && !joining_partner(c);
      // An input that stays in Mic is taken through Line if its PAD differs: Mic with PAD off to
      // Mic with PAD on gives mode 1, PAD 1, mode 0. One already in Line is skipped here and
      // leaves Line only after the PAD sets.
      if (!wants_line && (!pad_set || all_in_line(c))) continue;
      push(c, 1, end_[c] == 1 ? "" : "for the PAD change");
      through_line.push_back(c);
    }
    settle(Control::hpf);
    lower(Control::pad);
    settle(Control::pad);
    // Back to Mic, channel 2 of a joining link too where it went through Line, so no set
    // leaves a mode the preset does not have.
    for (std::size_t c : channels(Control::mode, true)) {
      const bool moved = std::find(through_line.begin(), through_line.end(), c) != through_line.end();
      if (differs(c) && (moved || !joining_partner(c))) push(c, end_[c]);
    }
    settle(Control::phantom);
    settle(Control::gain);
    // By now channel 1 holds its end values, so the copy gives channel 2 the right ones; linking
    // sooner would copy values still on their way.
    if (joining(ControlGroup::input)) push(link_of(ControlGroup::input), 1);
    settle(Control::level, mute_goes_off);
    settle(Control::mute);
    if (joining(ControlGroup::output)) push(link_of(ControlGroup::output), 1);
    // The plan counts only if the simulation arrives. A link that is on in `end` needs equal
    // values on both its channels, as end_values leaves them; unequal ones cannot be reached and
    // end in this Failure.
    for (std::size_t c = 0; c < CONTROL_COUNT; ++c) {
      if (sim_[c] != end_[c]) throw Failure(fmt::format("Planned sets do not reach {}.", control_id(c)));
    }
    return std::move(steps_);
  }

 private:
  bool linked(ControlGroup g) const { return sim_[link_of(g)] != 0; }
  bool joining(ControlGroup g) const { return !linked(g) && end_[link_of(g)] != 0; }
  bool joining_partner(std::size_t c) const { return CONTROLS[c].channel == 2 && joining(CONTROLS[c].group); }
  static std::size_t pad_of(std::size_t c) {
    return index_of(ControlGroup::input, CONTROLS[c].channel, Control::pad);
  }

  // The controls a set of `field` goes to: channel 1, and channel 2 unless the set on channel 1
  // moves it now (linked) or the link's copy will (joining, unless `with_joining`).
  std::vector<std::size_t> channels(Control field, bool with_joining) const {
    std::vector<std::size_t> out;
    for (ControlGroup g : GROUPS) {
      const std::vector<Control> fields = fields_of(g);
      if (std::find(fields.begin(), fields.end(), field) == fields.end()) continue;
      out.push_back(index_of(g, 1, field));
      if (!linked(g) && (with_joining || !joining(g))) out.push_back(index_of(g, 2, field));
    }
    return out;
  }
  // The control itself and, while linked, the partner a set moves with it.
  std::vector<std::size_t> moved_by(std::size_t c) const {
    if (linked(CONTROLS[c].group)) return {c, partner_of(c)};
    return {c};
  }
  bool differs(std::size_t c) const {
    for (std::size_t x : moved_by(c)) {
      if (sim_[x] != end_[x]) return true;
    }
    return false;
  }
  bool needs_lowering(std::size_t c) const {
    const Control f = CONTROLS[c].field;
    for (std::size_t x : moved_by(c)) {
      if (loudness(f, sim_[x]) > loudness(f, end_[x])) return true;
    }
    return false;
  }
  bool all_in_line(std::size_t c) const {
    for (std::size_t x : moved_by(c)) {
      if (sim_[index_of(ControlGroup::input, CONTROLS[x].channel, Control::mode)] != 1) return false;
    }
    return true;
  }
  // Down to the recalled value, or to the quietest value a moved channel holds, so no channel rises.
  void lower(Control field) {
    for (std::size_t c : channels(field, true)) {
      if (!needs_lowering(c)) continue;
      // Linked gains at 40 and 20 with an end of 30 are first set to 20, since 30 would raise the
      // second; settle then brings both to 30.
      int value = end_[c];
      for (std::size_t x : moved_by(c)) {
        if (loudness(field, sim_[x]) < loudness(field, value)) value = sim_[x];
      }
      push(c, value);
    }
  }
  // To the recalled value where a moved channel differs; once `lower` ran, only rises are left.
  void settle(Control field, bool with_joining = false) {
    for (std::size_t c : channels(field, with_joining)) {
      if (differs(c)) push(c, end_[c]);
    }
  }
  void push(std::size_t c, int value, std::string note = {}) {
    // Read before apply_set overwrites it, this is the named control's value alone; a linked
    // partner may have held another. The step is recorded only after the simulation accepts it.
    const int from = sim_[c];
    const bool moves_partner = !is_link(c) && linked(CONTROLS[c].group);
    if (auto refused = apply_set(sim_, c, value)) {
      throw Failure(fmt::format("Planned an invalid change ({}): {}", control_id(c), *refused));
    }
    steps_.push_back(RecallStep{c, value, from, moves_partner, std::move(note)});
  }

  ControlValues sim_;
  const ControlValues& end_;
  std::vector<RecallStep> steps_;
};

}  // namespace

std::vector<RecallStep> plan_sets(const ControlValues& current, const ControlValues& end) {
  return RecallPlanner(current, end).plan();
}

const std::vector<Safe>& safes() {
  static const std::vector<Safe> list = [] {
    auto in = [](int ch, Control f) { return index_of(ControlGroup::input, ch, f); };
    auto out = [](int ch, Control f) { return index_of(ControlGroup::output, ch, f); };
    std::vector<Safe> s;
    s.push_back({"preamps", "Preamps", {}});
    s.push_back({"input-modes", "Input modes and filters", {}});
    s.push_back({"outputs", "Outputs", {}});
    s.push_back({"links", "Links", {link_of(ControlGroup::input), link_of(ControlGroup::output)}});
    for (int ch = 1; ch <= 2; ++ch) {
      // The indices rely on the order of the push_back calls above; a new safe put between them
      // would receive another one's controls.
      for (Control f : {Control::gain, Control::pad, Control::phantom}) s[0].controls.push_back(in(ch, f));
      for (Control f : {Control::mode, Control::hpf}) s[1].controls.push_back(in(ch, f));
      for (Control f : OUTPUT_FIELDS) s[2].controls.push_back(out(ch, f));
    }
    return s;
  }();
  return list;
}

std::string_view status_name(RowStatus status) {
  switch (status) {
    case RowStatus::changes:
      return "changes";
    case RowStatus::same:
      return "same";
    case RowStatus::left_out:
      return "left out";
    case RowStatus::safe:
      return "safe";
    case RowStatus::copied:
      return "copied by the link";
    case RowStatus::follows:
      return "follows the link";
  }
  return {};
}

RecallModel recall_model(const ControlValues& current, const ControlValues& target, const RecallChoice& choice) {
  const Labels labels = labels_of(choice);
  auto safe = [&](std::size_t c) { return safe_of(c, choice.safe_ids); };
  auto ticked = [&](std::size_t c) { return choice.ticks.contains(c); };

  RecallModel model;
  for (std::size_t c = 0; c < CONTROL_COUNT; ++c) {
    if (current[c] != target[c]) model.differing.push_back(c);
  }
  auto with = [](std::vector<std::size_t> list, std::size_t extra) {
    Included inc{};
    for (std::size_t c : list) inc[c] = true;
    inc[extra] = true;
    return inc;
  };
  // The safe controls of channel 2 that the group's link would copy channel 1 over.
  auto link_conflicts = [&](ControlGroup g, const std::vector<std::size_t>& included) {
    const ControlValues end = end_values(current, target, with(included, link_of(g)));
    std::vector<std::size_t> over;
    for (Control f : fields_of(g)) {
      const std::size_t c = index_of(g, 2, f);
      if (safe(c) && end[c] != current[c]) over.push_back(c);
    }
    return over;
  };
  // A tick entry decides outright, whether it puts the control in or leaves it out; a safe counts
  // only where there is no entry.
  auto chosen = [&](std::size_t c) { return ticked(c) ? choice.ticks.at(c) : safe(c) == nullptr; };
  // Links are kept out of this list so that deciding on a link does not depend on the link itself.
  std::vector<std::size_t> other_included;
  for (std::size_t c : model.differing) {
    if (!is_link(c) && chosen(c)) other_included.push_back(c);
  }
  auto included = [&](std::size_t c) {
    // A link going on without a tick entry is dropped when its copy would move a safe control.
    // With the preamps safe, gains held at 24 and 30 and a link wanted, the copy would put 24 on
    // Input 2, so the link stays off. A tick overrides this.
    if (ticked(c) || !is_link(c) || !target[c]) return chosen(c);
    return chosen(c) && link_conflicts(CONTROLS[c].group, other_included).empty();
  };
  std::vector<std::size_t> inc;
  Included inc_flags{};
  for (std::size_t c : model.differing) {
    if (!included(c)) continue;
    inc.push_back(c);
    inc_flags[c] = true;
  }
  model.end = end_values(current, target, inc_flags);
  const ControlValues& end = model.end;

  for (std::size_t c = 0; c < CONTROL_COUNT; ++c) {
    const ControlKey& k = CONTROLS[c];
    RecallRow row{c, current[c], target[c], end[c], RowStatus::same, safe(c), {}, {}};
    const std::string& one = labels.at(label_key(k.group, 1));
    const std::string& two = labels.at(label_key(k.group, 2));
    // Matching the preset is not enough for `same`: with gain 1 left out at 24 and gain 2 already
    // at the preset's 30, a link going on ends gain 2 at 24, and that row has to tell it.
    if (current[c] == target[c] && end[c] == current[c]) {
      model.rows.push_back(std::move(row));
      continue;
    }
    // Under a link that is on at the end, channel 2 has no choice of its own, so this comes before
    // the tick and safe tests.
    if (k.channel == 2 && end[link_of(k.group)]) {
      row.status = end[c] == current[c] ? RowStatus::follows : RowStatus::copied;
      row.note = fmt::format("{} follows {} while linked", two, one);
      if (row.status == RowStatus::copied && row.safe) {
        row.note = fmt::format("{} safe, but the link copies {} onto it", row.safe->name, one);
      }
    } else {
      // The safe is given as the reason only where no tick entry exists; a safe control left out
      // by hand counts as left out.
      row.status = included(c) ? RowStatus::changes : row.safe && !ticked(c) ? RowStatus::safe : RowStatus::left_out;
    }
    if (k.field == Control::link && target[c] && current[c] != target[c]) {
      // The conflict is worked out again with the final choice and told in both cases: a link
      // forced on warns of what it overrides, one held back says how to force it.
      std::vector<std::size_t> others;
      for (std::size_t x : inc) {
        if (x != c) others.push_back(x);
      }
      const std::vector<std::size_t> over = link_conflicts(k.group, others);
      if (!over.empty()) {
        const ControlValues linked_end = end_values(current, target, with(others, c));
        std::string list;
        for (std::size_t x : over) {
          if (!list.empty()) list += "; ";
          list += change_text(x, current[x], linked_end[x], labels);
        }
        row.warning = fmt::format("Linking copies {} onto {} and would change safe controls: {}{}", one, two, list,
                                  row.status == RowStatus::changes ? "." : ". Tick this row to link anyway.");
      }
    }
    // Tests the end value and not the status, so 48V that reaches Input 2 through the link's copy
    // is warned about too.
    if (k.field == Control::phantom && end[c] && !current[c]) {
      row.warning = fmt::format(
          "48V phantom power switches on for {}. Switch it on only for microphones or DI boxes that need it.",
          labels.at(label_key(ControlGroup::input, k.channel)));
    }
    // The detour is needed only from Mic to Mic; if the input starts or ends in Line, its PAD is
    // set while it is there anyway.
    if (k.field == Control::pad && row.status == RowStatus::changes &&
        end[index_of(ControlGroup::input, k.channel, Control::mode)] == 0 &&
        current[index_of(ControlGroup::input, k.channel, Control::mode)] == 0) {
      row.note = "the input switches to Line for the change, then back to Mic";
    }
    model.rows.push_back(std::move(row));
  }
  // A plan that fails still gives a model: the rows stay, the steps are empty and plan_error has
  // the reason.
  try {
    model.steps = plan_sets(current, end);
  } catch (const Failure& e) {
    model.plan_error = message_of(e);
  }
  return model;
}

// `to` is the preset's value and `end` the one the control will hold; they can differ where it is
// left out, safe or overridden by the link.
Json to_json(const RecallRow& row) {
  Json out = Json::object();
  out["control"] = control_id(row.control);
  out["from"] = value_json(row.control, row.from);
  out["to"] = value_json(row.control, row.to);
  out["end"] = value_json(row.control, row.end);
  out["status"] = status_name(row.status);
  out["safe"] = row.safe ? Json(row.safe->name) : Json(nullptr);
  out["note"] = row.note.empty() ? Json(nullptr) : Json(row.note);
  out["warning"] = row.warning.empty() ? Json(nullptr) : Json(row.warning);
  return out;
}

// Here `to` is what this one set writes, which may be a stop on the way, such as Line for a PAD
// change.
Json to_json(const RecallStep& step) {
  Json out = Json::object();
  out["control"] = control_id(step.control);
  out["from"] = value_json(step.control, step.from);
  out["to"] = value_json(step.control, step.value);
  return out;
}

}  // namespace lumivane
