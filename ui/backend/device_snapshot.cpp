/*
 * Fills a snapshot by querying the device parameter by parameter for both channels, then asking
 * for the two link flags. The values are read one after another, so they do not all belong to the
 * same instant.
 */
#include "ui/backend/device_snapshot.hpp"

#include <tuple>

#include "ui/controller/dpro_device.hpp"

namespace lumivane {

DeviceSnapshot read_snapshot(DPRODevice& device) {
  DeviceSnapshot snapshot;
  for (int channel = 1; channel <= 2; ++channel) {
    InputRecord& input = snapshot.inputs[channel - 1];
    OutputRecord& output = snapshot.outputs[channel - 1];
    input.channel = channel;
    output.channel = channel;
    // The table decides what is asked and the switch decides where the answer goes. A parameter
    // added to the table without a case here would be queried and then dropped.
    for (const auto& p : PARAMETERS) {
      const int value = device.read_parameter(p.parameter, channel, p.datatype);
      switch (p.parameter) {
        case PARAM_PAD:
          input.pad = value != 0;
          break;
        case PARAM_HPF:
          input.hpf = value != 0;
          break;
        case PARAM_PHANTOM:
          input.phantom = value != 0;
          break;
        case PARAM_GAIN:
          // A count of 8 is stored as 24 dB.
          input.gain = value * 3;  // the device counts 3 dB steps
          break;
        case PARAM_MUTE:
          output.mute = value != 0;
          break;
        case PARAM_LEVEL:
          output.level = value;
          break;
        case PARAM_MODE:
          input.mode = value;
          break;
        default:
          break;
      }
    }
  }
  // The order matters: the first value returned goes to the input link, the second to the output
  // link.
  std::tie(snapshot.input_link, snapshot.output_link) = device.refresh_links();
  return snapshot;
}

}  // namespace lumivane
