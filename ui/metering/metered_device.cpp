#include "ui/metering/metered_device.hpp"

#include "ui/common/clock.hpp"

namespace lumivane {

void MeteredDevice::disconnect() {
  DPRODevice::disconnect();
  std::lock_guard lock(meter_lock_);
  meter_.values.reset();
  meter_.time.reset();
}

Json MeteredDevice::meters() const {
  // Read outside meter_lock: the lock is never nested with the device's own.
  const bool is_running = running();
  MeterSample sample;
  double now = 0;
  {
    std::lock_guard lock(meter_lock_);
    sample = meter_;
    now = mono_now();
  }
  return meter_report(is_running, sample, now);
}

void MeteredDevice::_handle_frame(ByteView frame) {
  if (const std::optional<MeterLevels> levels = decode_meter(frame)) {
    const double now = mono_now();
    std::lock_guard lock(meter_lock_);
    meter_.values = *levels;
    meter_.time = now;
    ++meter_.sequence;
    return;
  }
  DPRODevice::_handle_frame(frame);
}

}  // namespace lumivane
