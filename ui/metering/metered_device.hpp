#pragma once
// The device connection with passive metering: meter notifications are decoded on the
// receive thread and reported, with their age, to any thread that asks.

#include <functional>
#include <mutex>
#include <string>

#include "ui/common/json.hpp"
#include "ui/controller/dpro_device.hpp"
#include "ui/metering/meter_notification.hpp"
#include "ui/metering/meter_report.hpp"

namespace lumivane {

class MeteredDevice : public DPRODevice {
 public:
  using DPRODevice::DPRODevice;
  ~MeteredDevice() override = default;

  // Also clears the meter values; the sequence keeps counting across connections.
  void disconnect() override;

  // The meter report at this moment; safe from any thread, never touches the device.
  Json meters() const;

  // Called on the receive thread with the report of every meter notification decoded; it
  // must not wait on anything. Set before connecting.
  void on_meters(std::function<void(const Json&)> listener);

 protected:
  void _handle_frame(ByteView frame) override;

 private:
  mutable std::mutex meter_lock_;
  MeterSample meter_;  // meter_values, meter_time and meter_sequence, changed together
  std::function<void(const Json&)> listener_;  // guarded by meter_lock_
};

}  // namespace lumivane
