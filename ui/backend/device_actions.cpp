// The service's device-mode work: connecting a device object, reading it, applying changes
// through its confirmed setters, and discovery.

#include "ui/backend/controller_service.hpp"
#include "ui/backend/device_snapshot.hpp"
#include "ui/discovery/discovery.hpp"
#include "ui/metering/metered_device.hpp"

namespace lumivane {

DeviceFactory metered_device_factory() {
  return [](const std::string& local_ip, const std::string& device_ip) {
    return std::make_shared<MeteredDevice>(local_ip, device_ip);
  };
}

void ControllerService::_device_connect(const std::string& local_ip, const std::string& device_ip,
                                        const std::string& interface_name) {
  if (auto old = current_device()) old->disconnect();
  _update({{"connected", false},
           {"snapshot", nullptr},
           {"updated_at", nullptr},
           {"local_ip", local_ip},
           {"device_ip", device_ip},
           {"interface", interface_name}});
  auto device = device_factory_(local_ip, device_ip);
  {
    std::lock_guard guard(lock_);
    device_ = device;
  }
  try {
    device->connect();
    connection_made_ = true;
    _refresh();
  } catch (...) {
    device->disconnect();
    _update({{"connected", false}});
    throw;
  }
}

Json ControllerService::_device_read_snapshot() {
  auto device = current_device();
  return read_snapshot(*device);
}

void ControllerService::_device_apply(const Change& change) {
  auto device = current_device();
  const std::string& f = change.field;
  const bool input = change.group == "input";
  const int ch = change.channel;
  if (f == "link") {
    input ? device->set_input_link(change.value.get<bool>()) : device->set_output_link(change.value.get<bool>());
  } else if (f == "gain") {
    device->set_input_gain(ch, change.value.get<std::int64_t>());
  } else if (f == "phantom") {
    device->set_phantom(ch, change.value.get<bool>());
  } else if (f == "hpf") {
    device->set_hpf(ch, change.value.get<bool>());
  } else if (f == "pad") {
    device->set_pad(ch, change.value.get<bool>());
  } else if (f == "mode") {
    device->set_mic_line(ch, change.value.get<std::int64_t>());
  } else if (f == "level") {
    device->set_output_raw(ch, change.value.get<std::int64_t>());
  } else if (f == "mute") {
    device->set_output_mute(ch, change.value.get<bool>());
  }
}

std::vector<std::string> ControllerService::_device_discover(const std::string& local_ip,
                                                             const std::string& interface_name) {
  return discover(local_ip, interface_name);
}

Json ControllerService::_device_meters(const std::shared_ptr<MeteredDevice>& device) { return device->meters(); }

bool ControllerService::_device_running(const std::shared_ptr<MeteredDevice>& device) { return device->running(); }

void ControllerService::_device_disconnect(const std::shared_ptr<MeteredDevice>& device) { device->disconnect(); }

}  // namespace lumivane
