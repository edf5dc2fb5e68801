#include "ui/backend/device_snapshot.hpp"

#include <map>
#include <string>

#include "ui/controller/dpro_device.hpp"

namespace lumivane {

Json read_snapshot(DPRODevice& device) {
  Json inputs = Json::array();
  Json outputs = Json::array();
  for (int channel = 1; channel <= 2; ++channel) {
    std::map<std::string, int> v;
    for (const auto& p : PARAMETERS) v[p.name] = device.read_parameter(p.parameter, channel, p.datatype);
    Json input = Json::object();
    input["channel"] = channel;
    input["gain"] = v["gain"] * 3;
    input["phantom"] = v["phantom"] != 0;
    input["hpf"] = v["hpf"] != 0;
    input["pad"] = v["pad"] != 0;
    input["mode"] = v["mode"];
    inputs.push_back(std::move(input));
    Json output = Json::object();
    output["channel"] = channel;
    output["level"] = v["level"];
    output["mute"] = v["mute"] != 0;
    outputs.push_back(std::move(output));
  }
  auto [input_link, output_link] = device.refresh_links();
  Json snapshot = Json::object();
  snapshot["inputs"] = std::move(inputs);
  snapshot["outputs"] = std::move(outputs);
  snapshot["input_link"] = input_link;
  snapshot["output_link"] = output_link;
  return snapshot;
}

}  // namespace lumivane
