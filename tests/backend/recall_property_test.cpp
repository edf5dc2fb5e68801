// Every recall the planner makes, on 400 random pairs of device values and presets, is
// accepted set by set and ends where its preview said: once against the device's rules
// written here apart from the planner, and once through a real device connection against the
// simulator's own device model, inside the private test network. Across all channels, nothing
// goes up before everything that goes down has, and no mute goes off before the gains and
// levels hold their values.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/backend/device_change.hpp"
#include "ui/backend/recall_plan.hpp"
#include "ui/controller/dpro_device.hpp"

namespace lumivane {
namespace {

// The page's generator, in the same double arithmetic, so both checks draw the same cases.
class Random {
 public:
  double next() {
    seed_ = std::fmod(seed_ * 1103515245.0 + 12345.0, 2147483648.0);
    return seed_ / 2147483648.0;
  }
  template <class T>
  T pick(const std::vector<T>& list) {
    return list[static_cast<std::size_t>(std::floor(next() * static_cast<double>(list.size())))];
  }

 private:
  double seed_ = 20261216;
};

PresetValues random_values(Random& rnd) {
  PresetValues v;
  for (int ch = 1; ch <= 2; ++ch) {
    InputRecord& in = v.inputs[static_cast<std::size_t>(ch - 1)];
    in.channel = ch;
    in.gain = rnd.pick<int>({0, 3, 24, 30, 66});
    in.phantom = rnd.next() < 0.5;
    in.hpf = rnd.next() < 0.5;
    in.pad = rnd.next() < 0.5;
    in.mode = rnd.pick<int>({0, 1});
  }
  for (int ch = 1; ch <= 2; ++ch) {
    OutputRecord& out = v.outputs[static_cast<std::size_t>(ch - 1)];
    out.channel = ch;
    out.level = rnd.pick<int>({0, 100, 200, 255});
    out.mute = rnd.next() < 0.5;
  }
  v.input_link = rnd.next() < 0.4;
  v.output_link = rnd.next() < 0.4;
  if (v.input_link) v.inputs[1] = InputRecord{2, v.inputs[0].gain, v.inputs[0].phantom, v.inputs[0].hpf, v.inputs[0].pad, v.inputs[0].mode};
  if (v.output_link) v.outputs[1] = OutputRecord{2, v.outputs[0].level, v.outputs[0].mute};
  return v;
}

struct Case {
  PresetValues current;
  PresetValues target;
  int leave_out = -1;
};

std::vector<Case> cases() {
  Random rnd;
  std::vector<Case> out;
  for (int i = 0; i < 400; ++i) {
    Case c;
    c.current = random_values(rnd);
    c.target = random_values(rnd);
    c.leave_out = rnd.next() < 0.5 ? static_cast<int>(std::floor(rnd.next() * 16)) : -1;
    out.push_back(c);
  }
  return out;
}

RecallModel planned(const Case& c) {
  RecallChoice choice;
  if (c.leave_out >= 0) choice.ticks[static_cast<std::size_t>(c.leave_out)] = false;
  return recall_model(values_of(c.current), values_of(c.target), choice);
}

// The device's rules, written apart from the planner: PAD refused outside Line mode for every
// affected input, a link turned on copies channel 1's record, linked channels move together.
bool device_accepts(PresetValues& v, const Change& c) {
  const bool input = c.group == ControlGroup::input;
  bool& link = input ? v.input_link : v.output_link;
  if (c.field == Control::link) {
    link = c.value != 0;
    if (link && input) v.inputs[1] = InputRecord{2, v.inputs[0].gain, v.inputs[0].phantom, v.inputs[0].hpf, v.inputs[0].pad, v.inputs[0].mode};
    if (link && !input) v.outputs[1] = OutputRecord{2, v.outputs[0].level, v.outputs[0].mute};
    return true;
  }
  if (c.field == Control::pad) {
    for (int ch = 1; ch <= 2; ++ch) {
      if ((link || ch == c.channel) && v.inputs[static_cast<std::size_t>(ch - 1)].mode != 1) return false;
    }
  }
  for (int ch = 1; ch <= 2; ++ch) {
    if (ch != c.channel && !link) continue;
    const auto at = static_cast<std::size_t>(ch - 1);
    switch (c.field) {
      case Control::gain: v.inputs[at].gain = c.value; break;
      case Control::phantom: v.inputs[at].phantom = c.value != 0; break;
      case Control::hpf: v.inputs[at].hpf = c.value != 0; break;
      case Control::pad: v.inputs[at].pad = c.value != 0; break;
      case Control::mode: v.inputs[at].mode = c.value; break;
      case Control::level: v.outputs[at].level = c.value; break;
      case Control::mute: v.outputs[at].mute = c.value != 0; break;
      case Control::link: break;
    }
  }
  return true;
}

TEST(RecallProperty, EveryPlanIsAcceptedByTheDeviceRulesAndEndsWhereThePreviewSaid) {
  const std::vector<Case> all = cases();
  std::size_t sets = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& c = all[i];
    const RecallModel model = planned(c);
    ASSERT_EQ(model.plan_error, "");
    PresetValues device = c.current;
    for (const RecallStep& step : model.steps) {
      ASSERT_TRUE(device_accepts(device, change_of(step))) << control_id(step.control);
    }
    EXPECT_EQ(device, preset_values(model.end));
    if (c.leave_out < 0) {
      EXPECT_EQ(device, c.target);
    }
    if (c.leave_out >= 0) {
      // A control left out keeps its value, unless the link copies channel 1 over it.
      const auto left = static_cast<std::size_t>(c.leave_out);
      const ControlKey& k = CONTROLS[left];
      const bool copied = k.channel == 2 && (k.group == ControlGroup::input ? device.input_link : device.output_link);
      if (!copied) {
        EXPECT_EQ(values_of(device)[left], values_of(c.current)[left]) << control_id(left);
      }
    }
    sets += model.steps.size();
  }
  EXPECT_GT(sets, 400u);
}

// One value a step changed, in the order the device writes it: the set's own channel, then
// its linked partner; a link's copy onto channel 2 in the copy's order.
struct Effect {
  ControlGroup group;
  int channel;
  Control field;
  int from;
  int to;
};

int value_at(const PresetValues& v, ControlGroup group, int channel, Control field) {
  const auto at = static_cast<std::size_t>(channel - 1);
  switch (field) {
    case Control::gain:
      return v.inputs[at].gain;
    case Control::phantom:
      return v.inputs[at].phantom;
    case Control::hpf:
      return v.inputs[at].hpf;
    case Control::pad:
      return v.inputs[at].pad;
    case Control::mode:
      return v.inputs[at].mode;
    case Control::level:
      return v.outputs[at].level;
    case Control::mute:
      return v.outputs[at].mute;
    case Control::link:
      return group == ControlGroup::input ? v.input_link : v.output_link;
  }
  return 0;
}

std::vector<Effect> effects_of(const PresetValues& before, const PresetValues& after, const Change& c) {
  const bool input = c.group == ControlGroup::input;
  const std::vector<Control> copy =
      input ? std::vector<Control>{Control::mode, Control::hpf, Control::pad, Control::phantom, Control::gain}
            : std::vector<Control>{Control::mute, Control::level};
  const bool link = c.field == Control::link;
  std::vector<Effect> out;
  for (int ch : link ? std::vector<int>{2} : std::vector<int>{c.channel, 3 - c.channel}) {
    for (Control f : link ? copy : std::vector<Control>{c.field}) {
      const int from = value_at(before, c.group, ch, f);
      const int to = value_at(after, c.group, ch, f);
      if (from != to) out.push_back({c.group, ch, f, from, to});
    }
  }
  return out;
}

enum class Way { none, down, up };

// Which way a change moves the sound: 48V going on, PAD going off and a mute going off raise
// it, as a raised gain or level does; mode and HPF move it neither way.
Way way_of(const Effect& e) {
  switch (e.field) {
    case Control::gain:
    case Control::level:
      return e.to < e.from ? Way::down : Way::up;
    case Control::phantom:
      return e.to ? Way::up : Way::down;
    case Control::pad:
    case Control::mute:
      return e.to ? Way::down : Way::up;
    default:
      return Way::none;
  }
}

std::string text_of(const Effect& e) {
  return std::string(name_of(e.group)) + "." + std::to_string(e.channel) + "." +
         std::string(name_of(e.field)) + " " + std::to_string(e.from) + "->" + std::to_string(e.to);
}

// What a plan does, step by step: the first rule it breaks ("" when none), and whether it both
// lowers and raises, so the check is known to have had something to look at.
struct Walk {
  std::string fault;
  bool lowers = false;
  bool raises = false;
  bool unmutes = false;
  bool moves_a_gain_or_level = false;
  bool switches_an_input = false;
};

// The order rules across all channels: nothing goes down once anything went up (so every mute
// going on comes before any rise); no gain or level moves once a mute went off; an input's 48V
// and mode switch only while its gain is low: never after a raise of it, never before a
// lowering. Beside them the device's rules, as `device_accepts` has them.
Walk walk(const PresetValues& start, const std::vector<RecallStep>& steps) {
  Walk w;
  PresetValues v = start;
  std::string first_up;
  std::string first_unmute;
  std::array<std::string, 2> gain_raised;
  std::array<std::string, 2> switched;
  auto fail = [&](std::string why) {
    if (w.fault.empty()) w.fault = std::move(why);
  };
  for (const RecallStep& step : steps) {
    const PresetValues before = v;
    if (!device_accepts(v, change_of(step))) fail(control_id(step.control) + " refused by the device");
    for (const Effect& e : effects_of(before, v, change_of(step))) {
      const std::string name = text_of(e);
      const Way way = way_of(e);
      const bool input = e.group == ControlGroup::input;
      const auto at = static_cast<std::size_t>(e.channel - 1);
      if (way == Way::down && !first_up.empty()) fail(name + " goes down after " + first_up + " went up");
      if ((e.field == Control::gain || e.field == Control::level) && !first_unmute.empty()) {
        fail(name + " moves after " + first_unmute + " unmuted");
      }
      if (input && (e.field == Control::phantom || e.field == Control::mode)) {
        if (!gain_raised[at].empty()) fail(name + " switches after " + gain_raised[at] + " rose");
        switched[at] = name;
        w.switches_an_input = true;
      }
      if (input && e.field == Control::gain && way == Way::down && !switched[at].empty()) {
        fail(name + " is lowered after " + switched[at] + " switched");
      }
      if (input && e.field == Control::gain && way == Way::up) gain_raised[at] = name;
      if (way == Way::up && first_up.empty()) first_up = name;
      if (e.field == Control::mute && way == Way::up && first_unmute.empty()) first_unmute = name;
      w.unmutes = w.unmutes || (e.field == Control::mute && way == Way::up);
      w.moves_a_gain_or_level =
          w.moves_a_gain_or_level || e.field == Control::gain || e.field == Control::level;
      w.lowers = w.lowers || way == Way::down;
      w.raises = w.raises || way == Way::up;
    }
  }
  return w;
}

TEST(RecallProperty, EveryPlanLowersBeforeItRaisesAcrossAllChannels) {
  const std::vector<Case> all = cases();
  std::size_t both = 0;
  std::size_t unmuting = 0;
  std::size_t switching = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const RecallModel model = planned(all[i]);
    ASSERT_EQ(model.plan_error, "");
    const Walk w = walk(all[i].current, model.steps);
    EXPECT_EQ(w.fault, "");
    both += w.lowers && w.raises;
    unmuting += w.unmutes && w.moves_a_gain_or_level;
    switching += w.switches_an_input;
  }
  // The cases hold enough of each kind for every rule to have been put to the test.
  EXPECT_GT(both, 100u);
  EXPECT_GT(unmuting, 50u);
  EXPECT_GT(switching, 100u);
}

// The value the simulator stores for a control, as the device encodes it.
struct Stored {
  int parameter;
  int channel;
  int value;
};

Stored stored(std::size_t control, int value) {
  const ControlKey& k = CONTROLS[control];
  switch (k.field) {
    case Control::link: return {0x09, k.group == ControlGroup::input ? 1 : 2, value};
    case Control::gain: return {0x04, k.channel, value / 3};
    case Control::phantom: return {0x03, k.channel, value};
    case Control::hpf: return {0x01, k.channel, value};
    case Control::pad: return {0x02, k.channel, value};
    case Control::mode: return {0x08, k.channel, value};
    case Control::level: return {0x07, k.channel, value};
    case Control::mute: return {0x05, k.channel, value};
  }
  return {};
}

TEST(RecallProperty, EveryPlanIsAcceptedByTheSimulatedDeviceThroughARealConnection) {
  sim::DeviceSimulator simulator(testing::DEVICE_IP);
  auto device = std::make_shared<DPRODevice>(testing::HOST_IP, testing::DEVICE_IP, DeviceLines{.progress = {}, .transmit = {}});
  device->connect();
  const std::vector<Case> all = cases();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& c = all[i];
    const RecallModel model = planned(c);
    const ControlValues current = values_of(c.current);
    for (std::size_t control = 0; control < CONTROL_COUNT; ++control) {
      const Stored s = stored(control, current[control]);
      ASSERT_TRUE(simulator.set_value(s.parameter, s.channel, s.value));
    }
    for (const RecallStep& step : model.steps) {
      try {
        apply_change(*device, change_of(step));
      } catch (const std::exception& e) {
        FAIL() << control_id(step.control) << " refused: " << e.what();
      }
    }
    for (std::size_t control = 0; control < CONTROL_COUNT; ++control) {
      const Stored want = stored(control, model.end[control]);
      EXPECT_EQ(simulator.value(want.parameter, want.channel), want.value) << control_id(control);
    }
  }
  EXPECT_TRUE(simulator.malformed().empty());
  device->disconnect();
}

}  // namespace
}  // namespace lumivane
