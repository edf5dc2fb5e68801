// Every recall the planner makes, on 400 random pairs of device values and presets, is
// accepted set by set and ends where its preview said: once against the device's rules
// written here apart from the planner, and once through a real device connection against the
// simulator's own device model, inside the private test network.

#include <gtest/gtest.h>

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
