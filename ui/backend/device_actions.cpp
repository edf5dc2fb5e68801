// The service's device-mode work: making and connecting a device object, and applying
// changes through its confirmed setters.

#include "ui/backend/controller_service.hpp"
#include "ui/backend/device_change.hpp"
#include "ui/metering/metered_device.hpp"

namespace lumivane {

DeviceFactory metered_device_factory() {
  return [](const std::string& local_ip, const std::string& device_ip) {
    return std::make_shared<MeteredDevice>(local_ip, device_ip, printed_device_lines());
  };
}

void ControllerService::_device_connect(const std::string& local_ip, const std::string& device_ip,
                                        const std::string& interface_name) {
  if (auto old = current_device()) old->disconnect();
  _update([&](ServiceState& s) {
    s.connected = false;
    s.snapshot.reset();
    s.updated_at.reset();
    s.local_ip = local_ip;
    s.device_ip = device_ip;
    s.interface = interface_name;
  });
  auto device = device_factory_(local_ip, device_ip);
  // Each frame goes out as it is decoded, without waiting on the service.
  device->on_meters([publisher = publisher_](const Json& report) { publisher->publish_meters(report); });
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
    _update([](ServiceState& s) { s.connected = false; });
    throw;
  }
}

void ControllerService::_device_apply(const Change& change) { apply_change(*current_device(), change); }

}  // namespace lumivane
