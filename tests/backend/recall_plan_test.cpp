// The recall planner and its preview, as tables: which sets go out in which order, and what
// each control's row says.

#include "ui/backend/recall_plan.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ui/backend/recall_request.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using Edits = std::vector<std::pair<const char*, int>>;

// The simulated device's start (everything off, Mic, gain 0, levels 255) with `edits`.
ControlValues values(const Edits& edits = {}) {
  // Value-initialisation zeroes the controls, and zero already reads as off, Mic and 0 dB, so just
  // the two levels need a value of their own.
  ControlValues v{};
  // 255 is shown as 0.0 dB in the preview and 100 as −77.5 dB, so one step of a level is half a
  // dB.
  v[*control_named("output.1.level")] = 255;
  v[*control_named("output.2.level")] = 255;
  // Edits are written straight into the array, not through `apply_set`, so a link set here mirrors
  // nothing. A row with a link on has to spell out both channels' values itself, or it describes a
  // state in which linked channels disagree. A later edit of the same id wins.
  for (const auto& [id, value] : edits) {
    const auto c = control_named(id);
    // A misspelt id in a table ends the test with that id as the exception's text, instead of
    // dereferencing an empty result.
    if (!c) throw std::invalid_argument(id);
    v[*c] = value;
  }
  return v;
}

// "input.1.gain=0 input.1.phantom=1".
std::string plan_text(const std::vector<RecallStep>& steps) {
  std::string out;
  // The space goes in front of every step but the first, so an empty plan gives "", which is what
  // a row expecting no sets compares with. Values are the raw control numbers, so a level prints
  // as 200 and not in dB.
  for (const RecallStep& s : steps) out += (out.empty() ? "" : " ") + control_id(s.control) + "=" + std::to_string(s.value);
  return out;
}

TEST(RecallPlan, SetsGoInTheOrderTheDeviceAccepts) {
  struct Case {
    std::string name;
    Edits current;
    // The target is built from the simulated start, not from `current`. A control that `current`
    // edits and `target` omits therefore has to return to its start value: with gain 30 in
    // `current` and no gain in `target`, the plan must bring the gain to 0.
    Edits target;
    std::string want;
  };
  // PAD can change only while each input it reaches is in Line. In the linked PAD row one mode set
  // moves both inputs to Line, one PAD set then passes for both, and one more mode set brings both
  // back, so three sets do the work of six. In the row that turns the link on, input 2 needs no
  // sets of its own: the link copies gain 24 over 12 and HPF 0 over 1.
  const std::vector<Case> cases = {
      {"nothing differs", {}, {}, ""},
      {"gain lowered before 48V goes on", {{"input.1.gain", 30}}, {{"input.1.phantom", 1}},
       "input.1.gain=0 input.1.phantom=1"},
      {"gain raised after 48V goes on", {}, {{"input.1.gain", 30}, {"input.1.phantom", 1}},
       "input.1.phantom=1 input.1.gain=30"},
      {"gain raised after PAD goes off", {{"input.1.mode", 1}, {"input.1.pad", 1}},
       {{"input.1.mode", 1}, {"input.1.gain", 30}}, "input.1.pad=0 input.1.gain=30"},
      {"PAD into Line mode: the mode first", {}, {{"input.1.mode", 1}, {"input.1.pad", 1}},
       "input.1.mode=1 input.1.pad=1"},
      {"PAD on while staying in Mic: Line and back", {}, {{"input.1.pad", 1}},
       "input.1.mode=1 input.1.pad=1 input.1.mode=0"},
      {"PAD off on the way from Line to Mic: before the mode", {{"input.1.mode", 1}, {"input.1.pad", 1}}, {},
       "input.1.pad=0 input.1.mode=0"},
      {"linked PAD checks both inputs' modes",
       {{"input.link", 1}},
       {{"input.link", 1}, {"input.1.pad", 1}, {"input.2.pad", 1}},
       "input.1.mode=1 input.1.pad=1 input.1.mode=0"},
      {"a link turned off goes first, so later sets are not mirrored",
       {{"input.link", 1}, {"input.1.gain", 30}, {"input.2.gain", 30}},
       {{"input.1.gain", 30}, {"input.2.gain", 6}},
       "input.link=0 input.2.gain=6"},
      {"a link turned on goes last and copies channel 1 over channel 2",
       {{"input.2.gain", 12}, {"input.2.hpf", 1}},
       {{"input.link", 1}, {"input.1.gain", 24}, {"input.2.gain", 24}},
       "input.1.gain=24 input.link=1"},
      {"linked outputs move together with one set", {{"output.link", 1}},
       {{"output.link", 1}, {"output.1.level", 100}, {"output.2.level", 100}}, "output.1.level=100"},
      {"mute on before a level, off after it",
       {{"output.2.mute", 1}, {"output.2.level", 100}},
       {{"output.1.mute", 1}, {"output.1.level", 100}, {"output.2.level", 200}},
       "output.1.mute=1 output.1.level=100 output.2.level=200 output.2.mute=0"},
      {"both links switch: off first, on once channel 1 holds its values",
       {{"output.link", 1}},
       {{"input.link", 1}, {"input.1.hpf", 1}, {"input.2.hpf", 1}, {"output.1.level", 0}},
       "output.link=0 output.1.level=0 input.1.hpf=1 input.link=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Planning works from the two value sets alone, so the plan's text can be compared before a
    // single set is applied.
    const auto steps = plan_sets(values(c.current), values(c.target));
    EXPECT_EQ(plan_text(steps), c.want);
    // The plan is then replayed on a fresh copy of the starting values, which shows that the order
    // written in the table is also one the rules accept.
    ControlValues device = values(c.current);
    for (const RecallStep& s : steps) {
      // `from` has to be what the device holds just before this step, not what it held at the
      // start. In the PAD detour the last step sets mode 0 from 1, although the recall began in
      // mode 0.
      EXPECT_EQ(s.from, device[s.control]) << control_id(s.control);
      // `apply_set` changes `device` in place and returns something that tests true when the set
      // is refused, so false here means accepted.
      EXPECT_FALSE(apply_set(device, s.control, s.value)) << control_id(s.control);
    }
    // The whole array is compared, so a value disturbed by a link's mirroring is caught even if no
    // step names that control.
    EXPECT_EQ(device, values(c.target));
  }
}

TEST(RecallPlan, EverythingGoesDownBeforeAnythingGoesUpAcrossChannels) {
  struct Case {
    std::string name;
    Edits current;
    Edits target;
    std::string want;
  };
  // In the first row the mute, both levels (255 to 200) and input 2's gain (24 to 12) go down, HPF
  // and PAD follow, and input 1's gain rises from 24 to 30 last. Two link rows differ on purpose.
  // With both outputs ending muted, output 2's level may rise through the link's copy. With the
  // mutes going off, the copy comes after output 1 is unmuted, so output 2's level must already
  // have been set to 200 and the copy has only the unmute left to do.
  const std::vector<Case> cases = {
      {"a raise on one input waits for the other's lowering and the output's mute",
       {{"input.1.gain", 24}, {"input.2.gain", 24}, {"input.2.mode", 1}},
       {{"input.1.gain", 30}, {"input.1.hpf", 1}, {"input.2.gain", 12}, {"input.2.mode", 1}, {"input.2.pad", 1},
        {"output.1.mute", 1}, {"output.1.level", 200}, {"output.2.level", 200}},
       "output.1.mute=1 output.1.level=200 output.2.level=200 input.2.gain=12 input.1.hpf=1 input.2.pad=1 "
       "input.1.gain=30"},
      {"a mute going on on one output comes before a raise on an input",
       {},
       {{"input.1.gain", 30}, {"output.2.mute", 1}},
       "output.2.mute=1 input.1.gain=30"},
      {"a mute going off waits for the other output's level to rise",
       {{"output.1.mute", 1}, {"output.2.level", 100}},
       {{"output.2.level", 200}},
       "output.2.level=200 output.1.mute=0"},
      {"48V going off is a lowering, before another input's raise",
       {{"input.2.phantom", 1}},
       {{"input.1.gain", 30}},
       "input.2.phantom=0 input.1.gain=30"},
      {"PAD going off is a raise, after another input's PAD goes on in Mic through Line",
       {{"input.1.mode", 1}, {"input.1.pad", 1}, {"input.2.gain", 30}},
       {{"input.2.gain", 12}, {"input.2.pad", 1}},
       "input.2.gain=12 input.2.mode=1 input.2.pad=1 input.1.pad=0 input.1.mode=0 input.2.mode=0"},
      {"a mode switches once every gain is down, and before its input's gain rises",
       {{"input.2.gain", 30}},
       {{"input.1.mode", 1}, {"input.1.gain", 30}, {"input.2.gain", 12}},
       "input.2.gain=12 input.1.mode=1 input.1.gain=30"},
      {"a link going on lowers channel 2 by its own set: the copy after a rise only raises",
       {{"input.2.gain", 30}},
       {{"input.link", 1}, {"input.1.gain", 12}, {"input.2.gain", 12}},
       "input.2.gain=12 input.1.gain=12 input.link=1"},
      {"a link going on: channel 2 muted by its own set before anything rises",
       {{"output.1.level", 100}, {"output.2.level", 100}},
       {{"output.link", 1}, {"output.1.mute", 1}, {"output.2.mute", 1}},
       "output.1.mute=1 output.2.mute=1 output.1.level=255 output.link=1"},
      {"a link going on when a mute goes off: channel 2's level rises by its own set, the copy only unmutes",
       {{"output.1.mute", 1}, {"output.1.level", 100}, {"output.2.mute", 1}, {"output.2.level", 100}},
       {{"output.link", 1}, {"output.1.level", 200}, {"output.2.level", 200}},
       "output.1.level=200 output.2.level=200 output.1.mute=0 output.link=1"},
      {"a link going on: channel 2's PAD through Line and back by its own sets, before 48V rises",
       {{"input.1.gain", 12}},
       {{"input.link", 1}, {"input.1.pad", 1}, {"input.2.pad", 1}, {"input.1.phantom", 1}, {"input.2.phantom", 1}},
       "input.1.gain=0 input.1.mode=1 input.2.mode=1 input.1.pad=1 input.2.pad=1 input.1.mode=0 input.2.mode=0 "
       "input.1.phantom=1 input.link=1"},
      {"a link going off comes first, then each channel in its place",
       {{"input.link", 1}, {"input.1.gain", 12}, {"input.2.gain", 12}},
       {{"input.1.gain", 30}, {"input.2.gain", 6}, {"output.1.mute", 1}},
       "input.link=0 output.1.mute=1 input.2.gain=6 input.1.gain=30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto steps = plan_sets(values(c.current), values(c.target));
    // These rows check the order alone; acceptance by the rules and the final values are checked
    // by the replay in the test above.
    EXPECT_EQ(plan_text(steps), c.want);
  }
}

TEST(RecallPlan, TheDetourThroughLineSaysWhy) {
  // Mode is Mic both before and after, so the two mode sets in this plan come from the detour and
  // not from a difference between the values.
  const auto steps = plan_sets(values(), values({{"input.2.pad", 1}}));
  // This is an assertion that stops the test, because the lines below index steps 0 and 2 and
  // would read past the end of a shorter plan.
  ASSERT_EQ(plan_text(steps), "input.2.mode=1 input.2.pad=1 input.2.mode=0");
  // The step into Line carries the reason, since the target does not ask for it; the step back to
  // Mic carries none.
  EXPECT_EQ(steps[0].note, "for the PAD change");
  EXPECT_EQ(steps[2].note, "");
  EXPECT_FALSE(steps[0].linked);
  // With the outputs linked before and after, one mute set covers both channels and is marked as
  // linked. `at(0)` throws on an empty plan, where plain indexing would be undefined.
  EXPECT_TRUE(plan_sets(values({{"output.link", 1}}), values({{"output.link", 1}, {"output.1.mute", 1}, {"output.2.mute", 1}}))
                  .at(0)
                  .linked);
}

TEST(RecallPlan, TheDeviceRulesRefuseWhatTheDeviceRefuses) {
  struct Case {
    std::string name;
    Edits current;
    const char* control;
    // Either direction can be refused: the second row turns PAD off and is turned down just as
    // turning it on is.
    int value;
  };
  // Each is a set the device turns down; the values must stay as they were.
  const std::vector<Case> cases = {
      {"PAD on in Mic mode", {}, "input.1.pad", 1},
      {"PAD off in Mic mode", {{"input.1.pad", 1}}, "input.1.pad", 0},
      {"PAD on input 1 while linked and input 2 is in Mic", {{"input.link", 1}, {"input.1.mode", 1}}, "input.1.pad", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlValues v = values(c.current);
    // In the last row input 1 is in Line, but the link would carry the PAD to input 2, which is in
    // Mic, so the whole set is refused with the same message.
    EXPECT_EQ(apply_set(v, *control_named(c.control), c.value), "PAD is available only in Line mode.");
    // A linked set that wrote one channel before refusing on the other would show up here.
    EXPECT_EQ(v, values(c.current));
  }
}

// A preview row cut down to what the tables compare, with the control and status as text. The
// from, to and end values are left out, and `rows_of` checks them just for the rows it drops.
struct Row {
  std::string control;
  std::string status;
  std::string note;
  std::string warning;
};

// The rows that are not "same", in the preview's order.
std::vector<Row> rows_of(const RecallModel& model) {
  std::vector<Row> out;
  for (const RecallRow& r : model.rows) {
    // Unchanged rows are checked here and then dropped, which keeps the tables short. "same"
    // promises that the current value, the wanted value and the value after the recall all agree,
    // so a link's copy must not have moved the control either.
    if (r.status == RowStatus::same) {
      EXPECT_EQ(r.from, r.to) << control_id(r.control);
      EXPECT_EQ(r.end, r.from) << control_id(r.control);
      continue;
    }
    out.push_back({control_id(r.control), std::string(status_name(r.status)), r.note, r.warning});
  }
  return out;
}

void expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
  // A fatal assertion leaves this helper but not the test that called it, so the caller still goes
  // on to compare the plan. It also keeps the loop from indexing past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].control);
    EXPECT_EQ(got[i].control, want[i].control);
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_EQ(got[i].note, want[i].note);
    EXPECT_EQ(got[i].warning, want[i].warning);
  }
}

TEST(RecallPreview, OneRowPerControlSaysWhatHappensToIt) {
  struct Case {
    std::string name;
    Edits current;
    Edits target;
    // A tick overrides a safe: true recalls a control that a safe in `safe_ids` holds, and false
    // leaves out one that would otherwise be recalled. Controls without a tick follow the safes.
    RecallChoice choice;
    std::vector<Row> want;
    std::string plan;
  };
  const std::string phantom_tail = ". Switch it on only for microphones or DI boxes that need it.";
  // Where input 1's HPF is left out at 1, input 2's HPF stays at 1 although the target says 0,
  // because the link copies channel 1's value: that is "follows the link". Its gain counts as
  // copied by the link, yet the plan still lowers it from 12 to 0 by its own set first. Where the
  // preamps are safe, linking would copy input 1's gain 0 over input 2's 12, so the link is held
  // back until ticked and the plan is empty.
  const std::vector<Case> cases = {
      {"left out and held by a standing safe",
       {},
       {{"input.1.gain", 30}, {"input.1.phantom", 1}, {"input.1.hpf", 1}, {"output.1.level", 100}},
       {.ticks = {{*control_named("output.1.level"), false}}, .safe_ids = {"preamps"}},
       {{"input.1.phantom", "safe", "", ""},
        {"input.1.hpf", "changes", "", ""},
        {"input.1.gain", "safe", "", ""},
        {"output.1.level", "left out", "", ""}},
       "input.1.hpf=1"},
      {"the Preamps safe holds PAD, in Line and in Mic alike",
       {{"input.1.mode", 1}},
       {{"input.1.mode", 1}, {"input.1.pad", 1}, {"input.2.pad", 1}, {"input.2.hpf", 1}},
       {.safe_ids = {"preamps"}},
       {{"input.1.pad", "safe", "", ""}, {"input.2.pad", "safe", "", ""}, {"input.2.hpf", "changes", "", ""}},
       "input.2.hpf=1"},
      {"a safe control ticked in is recalled",
       {},
       {{"input.1.gain", 30}},
       {.ticks = {{*control_named("input.1.gain"), true}}, .safe_ids = {"preamps"}},
       {{"input.1.gain", "changes", "", ""}},
       "input.1.gain=30"},
      {"48V going on is warned about, under the channel's own name",
       {},
       {{"input.2.phantom", 1}},
       {.channel_names = {{"input.2", "Vocal"}}},
       {{"input.2.phantom", "changes", "", "48V phantom power switches on for Vocal" + phantom_tail}},
       "input.2.phantom=1"},
      {"48V going on through the link's copy is warned about too",
       {{"input.1.phantom", 1}},
       {{"input.link", 1}, {"input.1.phantom", 1}, {"input.2.phantom", 1}},
       {},
       {{"input.link", "changes", "", ""},
        {"input.2.phantom", "copied by the link", "Input 2 follows Input 1 while linked",
         "48V phantom power switches on for Input 2" + phantom_tail}},
       "input.link=1"},
      {"channel 2 follows the link where channel 1 is left out",
       {{"input.1.hpf", 1}, {"input.2.hpf", 1}, {"input.2.gain", 12}},
       {{"input.link", 1}},
       {.ticks = {{*control_named("input.1.hpf"), false}}},
       {{"input.link", "changes", "", ""},
        {"input.1.hpf", "left out", "", ""},
        {"input.2.hpf", "follows the link", "Input 2 follows Input 1 while linked", ""},
        {"input.2.gain", "copied by the link", "Input 2 follows Input 1 while linked", ""}},
       "input.2.gain=0 input.link=1"},
      {"a link that would copy over safe controls waits for its own tick",
       {{"input.2.gain", 12}},
       {{"input.link", 1}, {"input.1.gain", 24}, {"input.2.gain", 24}},
       {.safe_ids = {"preamps"}},
       {{"input.link", "left out", "",
         "Linking copies Input 1 onto Input 2 and would change safe controls: Input 2 \u00b7 gain 12 \u2192 0 dB. "
         "Tick this row to link anyway."},
        {"input.1.gain", "safe", "", ""},
        {"input.2.gain", "safe", "", ""}},
       ""},
      {"the link ticked in copies over the safe controls and says so",
       {{"output.2.level", 100}},
       {{"output.link", 1}},
       {.ticks = {{*control_named("output.link"), true}}, .safe_ids = {"outputs"}},
       {{"output.link", "changes", "",
         "Linking copies Output 1 onto Output 2 and would change safe controls: Output 2 \u00b7 level \u221277.5 \u2192 "
         "0.0 dB."},
        {"output.2.level", "copied by the link", "Outputs safe, but the link copies Output 1 onto it", ""}},
       "output.link=1"},
      {"PAD in Mic mode says the input goes through Line",
       {},
       {{"input.1.pad", 1}},
       {},
       {{"input.1.pad", "changes", "the input switches to Line for the change, then back to Mic", ""}},
       "input.1.mode=1 input.1.pad=1 input.1.mode=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecallModel model = recall_model(values(c.current), values(c.target), c.choice);
    // An empty error means a plan was made; without this check, a row that expects an empty plan
    // could pass for the wrong reason.
    EXPECT_EQ(model.plan_error, "");
    EXPECT_EQ(model.rows.size(), CONTROL_COUNT);
    // A row's position equals its control's index, so code may look a control up by index, as the
    // JSON test below does with `rows[12]`.
    for (std::size_t i = 0; i < model.rows.size(); ++i) EXPECT_EQ(model.rows[i].control, i);
    expect_rows(rows_of(model), c.want);
    EXPECT_EQ(plan_text(model.steps), c.plan);
  }
}

TEST(RecallPreview, RowsAndStepsInTheirJsonForm) {
  const RecallModel model = recall_model(values(), values({{"output.1.level", 200}, {"output.1.mute", 1}}),
                                         {.safe_ids = {"links"}});
  // On/off controls are written as true and false although they are held as integers. "safe"
  // carries the safe's label, not the id it was chosen by, and appears even on a row with nothing
  // to change; an empty note or warning becomes null.
  EXPECT_EQ(dump_json(to_json(model.rows[0])),
            R"({"control": "input.link", "from": false, "to": false, "end": false, "status": "same", )"
            R"("safe": "Links", "note": null, "warning": null})");
  EXPECT_EQ(dump_json(to_json(model.rows[12])),
            R"({"control": "output.1.mute", "from": false, "to": true, "end": true, "status": "changes", )"
            R"("safe": null, "note": null, "warning": null})");
  ASSERT_EQ(model.steps.size(), 2u);
  // The mute comes before the level although both go down. This unlinked step is written with
  // three members, while a row keeps its empty note and warning as null.
  EXPECT_EQ(dump_json(to_json(model.steps[0])), R"({"control": "output.1.mute", "from": false, "to": true})");
  EXPECT_EQ(dump_json(to_json(model.steps[1])), R"({"control": "output.1.level", "from": 255, "to": 200})");
}

TEST(RecallRequest, ReadsAPresetNameOrValues) {
  const RecallRequest by_name =
      recall_request_from_json(parse_json_text(R"({"preset": "Show", "leave_out": ["input.link", "output.2.mute"]})"));
  // The target holds either a preset's name or a full set of values, and `std::get` throws if the
  // request was read as the other kind.
  EXPECT_EQ(std::get<std::string>(by_name.target), "Show");
  // Ids are turned into control indices while the request is read, in the order the body lists
  // them: "input.link" is 0 and "output.2.mute" is 14.
  EXPECT_EQ(by_name.leave_out, (std::vector<std::size_t>{0, 14}));
  EXPECT_EQ(by_name.include, std::vector<std::size_t>{});
  EXPECT_FALSE(by_name.dry_run);

  // Both lists may appear in one request as long as no control is in both.
  const RecallRequest ticked = recall_request_from_json(
      parse_json_text(R"({"preset": "Show", "leave_out": ["output.1.level"], "include": ["input.link", "input.2.gain"]})"));
  EXPECT_EQ(ticked.include, (std::vector<std::size_t>{0, *control_named("input.2.gain")}));
  EXPECT_EQ(ticked.leave_out, std::vector<std::size_t>{*control_named("output.1.level")});

  Json values_body = parse_json_text(R"({"dry_run": true, "values": {"inputs": [
      {"channel": 1, "mode": 1, "pad": true, "phantom": false, "hpf": false, "gain": 30},
      {"channel": 2, "mode": 0, "pad": false, "phantom": true, "hpf": true, "gain": 0}],
      "outputs": [{"channel": 1, "mute": false, "level": 200}, {"channel": 2, "mute": true, "level": 0}],
      "input_link": false, "output_link": false}})");
  const RecallRequest by_values = recall_request_from_json(values_body);
  EXPECT_TRUE(by_values.dry_run);
  const ControlValues v = values_of(std::get<PresetValues>(by_values.target));
  EXPECT_EQ(v[*control_named("input.1.gain")], 30);
  EXPECT_EQ(v[*control_named("input.2.phantom")], 1);
  EXPECT_EQ(v[*control_named("output.2.mute")], 1);
  // Going to the flat array and back must give an equal record, so neither conversion may lose a
  // field or swap two channels.
  EXPECT_EQ(preset_values(v), std::get<PresetValues>(by_values.target));
}

TEST(RecallRequest, RefusesBadBodiesNamingWhatIsWrong) {
  // A body that is valid throughout, so a row that uses it is refused for the one thing the row
  // gets wrong.
  const std::string good_values =
      R"({"inputs": [{"channel": 1, "mode": 0, "pad": false, "phantom": false, "hpf": false, "gain": 0},
          {"channel": 2, "mode": 0, "pad": false, "phantom": false, "hpf": false, "gain": 0}],
          "outputs": [{"channel": 1, "mute": false, "level": 255}, {"channel": 2, "mute": false, "level": 255}],
          "input_link": false, "output_link": false})";
  std::string gain_25 = good_values;
  // The 9 characters are the length of the text searched for. The search finds the first gain,
  // which belongs to input 1, and that is why the expected message names input 1. 25 lies within
  // 0–66 but is no multiple of 3, so it is the step that fails.
  gain_25.replace(gain_25.find(R"("gain": 0)"), 9, R"("gain": 25)");
  struct Case {
    std::string why;
    std::string body;
    std::string want;
  };
  // Giving neither source and giving both get the same message. An unknown id that is text is
  // quoted in the message, while the number 4 is printed bare.
  const std::vector<Case> cases = {
      {"nothing to recall", "{}", "Name a preset or give values to recall, not both."},
      {"both a preset and values", R"({"preset": "A", "values": )" + good_values + "}",
       "Name a preset or give values to recall, not both."},
      {"a preset that is not a name", R"({"preset": 3})", "preset must be the name of a preset."},
      {"values without their lists", R"({"values": {}})",
       "Not recalled: the preset, values lacks the field \"inputs\"."},
      {"a gain off the 3 dB steps", R"({"values": )" + gain_25 + "}",
       "Not recalled: the preset, input 1: gain must be 0–66 dB in 3 dB steps (found 25)."},
      {"leave_out that is not a list", R"({"preset": "A", "leave_out": "input.1.gain"})",
       "leave_out must be a list of control ids."},
      {"a control the device lacks", R"({"preset": "A", "leave_out": ["input.3.gain"]})",
       "leave_out names an unknown control \"input.3.gain\"."},
      {"a control id that is not text", R"({"preset": "A", "leave_out": [4]})", "leave_out names an unknown control 4."},
      {"include that is not a list", R"({"preset": "A", "include": {"input.link": true}})",
       "include must be a list of control ids."},
      {"an included control the device lacks", R"({"preset": "A", "include": ["output.link.1"]})",
       "include names an unknown control \"output.link.1\"."},
      {"a tick that contradicts itself", R"({"preset": "A", "leave_out": ["input.link"], "include": ["input.link"]})",
       "The control \"input.link\" is both left out and included."},
      {"dry_run that is not a boolean", R"({"preset": "A", "dry_run": "yes"})", "dry_run must be true or false."},
      {"a misspelt member is not silently ignored", R"({"preset": "A", "leaveout": []})",
       "A recall has no field \"leaveout\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      recall_request_from_json(parse_json_text(c.body));
      // Without this, a body that is wrongly accepted would pass unnoticed, because the comparison
      // runs only in the handler.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      // Only `InvalidInput` counts as a proper refusal; another exception type is not caught here
      // and fails the test, leaving the remaining rows unrun.
      EXPECT_EQ(message_of(e), c.want);
    }
  }
}

}  // namespace
}  // namespace lumivane
