/*
 * Builds the starting snapshot and works out the snapshot that follows a change, without talking
 * to a device. changed_snapshot works on its own copy: it reads the group's link flag, refuses PAD
 * where the mode forbids it, writes the addressed channel through apply, then copies or mirrors to
 * the other channel. The refusal comes before the first write.
 */
#include "ui/backend/demo_changes.hpp"

#include <type_traits>
#include <variant>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

bool& link_of(DeviceSnapshot& snapshot, ControlGroup group) {
  return group == ControlGroup::input ? snapshot.input_link : snapshot.output_link;
}

// The snapshot member that a control names: on `channel`'s record of its group, or the
// group's link flag, which has no channel.
std::variant<int*, bool*> member_of(DeviceSnapshot& snapshot, ControlGroup group, Control control, int channel) {
  // Channels count from 1 and records from 0. at() makes a channel outside the list throw
  // std::out_of_range instead of yielding a stray pointer.
  switch (control) {
    case Control::gain:
      return &snapshot.inputs.at(channel - 1).gain;
    case Control::phantom:
      return &snapshot.inputs.at(channel - 1).phantom;
    case Control::hpf:
      return &snapshot.inputs.at(channel - 1).hpf;
    case Control::pad:
      return &snapshot.inputs.at(channel - 1).pad;
    case Control::mode:
      return &snapshot.inputs.at(channel - 1).mode;
    case Control::level:
      return &snapshot.outputs.at(channel - 1).level;
    case Control::mute:
      return &snapshot.outputs.at(channel - 1).mute;
    case Control::link:
      break;
  }
  return &link_of(snapshot, group);
}

// Writes the change's value (0 or 1 for a switch) to the member it names on `channel`.
void apply(DeviceSnapshot& snapshot, const Change& change, int channel) {
  // The lambda is instantiated for int* and for bool*, and the cast follows the pointed-to type:
  // 24 stays 24 in an int, while 1 becomes true in a bool.
  std::visit([&](auto* m) { *m = static_cast<std::remove_pointer_t<decltype(m)>>(change.value); },
             member_of(snapshot, change.group, change.field, channel));
}

template <class Records>
void copy_channel_1(Records& records) {
  // The whole record is copied, channel number included, so the number has to be put back to 2
  // afterwards.
  records[1] = records[0];
  records[1].channel = 2;
}

}  // namespace

DeviceSnapshot demo_snapshot() {
  DeviceSnapshot snapshot;
  snapshot.inputs = {InputRecord{.channel = 1, .gain = 24, .phantom = true, .hpf = true, .pad = false, .mode = 0},
                     InputRecord{.channel = 2, .gain = 18, .phantom = false, .hpf = true, .pad = false, .mode = 0}};
  snapshot.outputs = {OutputRecord{.channel = 1, .level = 252, .mute = false},
                      OutputRecord{.channel = 2, .level = 252, .mute = false}};
  snapshot.input_link = false;
  snapshot.output_link = true;
  snapshot.input_order = InputMemberOrder::demo;
  return snapshot;
}

DeviceSnapshot changed_snapshot(DeviceSnapshot snapshot, const Change& change) {
  const bool linked = link_of(snapshot, change.group);
  if (change.field == Control::pad) {
    for (int ch = 1; ch <= 2; ++ch) {
      // With the link on, both inputs must be in mode 1: PAD for channel 1 is refused even if only
      // input 2 is in mode 0.
      if ((linked || ch == change.channel) && snapshot.inputs[ch - 1].mode != 1) {
        throw InvalidInput("PAD is available only in Line mode.");
      }
    }
  }
  apply(snapshot, change, change.channel);
  if (change.field == Control::link) {
    if (change.value == 0) return snapshot;
    if (change.group == ControlGroup::input) {
      copy_channel_1(snapshot.inputs);
    } else {
      copy_channel_1(snapshot.outputs);
    }
    return snapshot;
  }
  // 3 - channel gives the partner: 1 becomes 2 and 2 becomes 1.
  if (linked) apply(snapshot, change, 3 - change.channel);
  return snapshot;
}

}  // namespace lumivane
