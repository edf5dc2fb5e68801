/*
 * Decodes meter notifications as frames arrive, keeps the latest sample under meter_lock_, and
 * serves it to callers of meters() and to one listener by callback. Other frames go on to the base
 * class.
 */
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
    // Read under the lock, after the sample's time was stored; read earlier, it could give a
    // negative age.
    now = mono_now();
  }
  return meter_report(is_running, sample, now);
}

void MeteredDevice::on_meters(std::function<void(const Json&)> listener) {
  std::lock_guard lock(meter_lock_);
  listener_ = std::move(listener);
}

void MeteredDevice::_handle_frame(ByteView frame) {
  if (const std::optional<MeterLevels> levels = decode_meter(frame)) {
    const double now = mono_now();
    MeterSample sample;
    std::function<void(const Json&)> listener;
    {
      std::lock_guard lock(meter_lock_);
      meter_.values = *levels;
      meter_.time = now;
      ++meter_.sequence;
      sample = meter_;
      // Copied so that the call happens after unlocking; a listener may then call meters() without
      // deadlock.
      listener = listener_;
    }
    if (listener) listener(meter_report(true, sample, now));
    return;
  }
  DPRODevice::_handle_frame(frame);
}

}  // namespace lumivane
