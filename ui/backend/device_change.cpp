/*
 * Turns one change into one setter call, chosen by the control. The group matters only for a link,
 * because the other controls each belong to one setter. Values are passed on without a range
 * check, so they must be valid beforehand.
 */
#include "ui/backend/device_change.hpp"

#include "ui/controller/dpro_device.hpp"

namespace lumivane {

void apply_change(DPRODevice& device, const Change& change) {
  const int ch = change.channel;
  // Any non-zero value counts as on. Gain, mode and level ignore this flag and pass the number
  // itself.
  const bool on = change.value != 0;
  switch (change.field) {
    case Control::link:
      return change.group == ControlGroup::input ? device.set_input_link(on) : device.set_output_link(on);
    case Control::gain:
      return device.set_input_gain(ch, change.value);
    case Control::phantom:
      return device.set_phantom(ch, on);
    case Control::hpf:
      return device.set_hpf(ch, on);
    case Control::pad:
      return device.set_pad(ch, on);
    case Control::mode:
      return device.set_mic_line(ch, change.value);
    case Control::level:
      return device.set_output_raw(ch, change.value);
    case Control::mute:
      return device.set_output_mute(ch, on);
  }
}

}  // namespace lumivane
