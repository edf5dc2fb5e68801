// Device-mode actions before the device connection exists in this build.
#include "ui/backend/controller_service.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {

// The null factory holds nothing to call, so a user of it has to test it first.
DeviceFactory metered_device_factory() { return nullptr; }

// Throws before any state is touched, so a failed attempt leaves the service as it was.
void ControllerService::_device_connect(const std::string&, const std::string&, const std::string&) {
  throw Failure("Device mode is not available yet.");
}
Json ControllerService::_device_read_snapshot() { throw Failure("Device mode is not available yet."); }
void ControllerService::_device_apply(const Change&) { throw Failure("Device mode is not available yet."); }
std::vector<std::string> ControllerService::_device_discover(const std::string&, const std::string&) {
  throw Failure("Discovery is not available yet.");
}
// Unlike the actions above, this and the next two do not throw: meters are an empty object,
// running means only a non-null pointer, and disconnecting accepts null.
Json ControllerService::_device_meters(const std::shared_ptr<MeteredDevice>&) { return Json::object(); }
bool ControllerService::_device_running(const std::shared_ptr<MeteredDevice>& device) { return device != nullptr; }
void ControllerService::_device_disconnect(const std::shared_ptr<MeteredDevice>&) {}

}  // namespace lumivane
