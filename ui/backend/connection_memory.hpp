#pragma once
// Where the service keeps, from one run to the next, the device it was connected to and
// whether a lost device is tried again; the standard memory is the store's settings file.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ui/backend/reconnect_schedule.hpp"

namespace lumivane {

class PresetStore;

struct RememberedConnection {
  bool auto_reconnect = true;
  std::optional<ReconnectTarget> connected;  // the device that was up as the last run ended
};

class ConnectionMemory {
 public:
  virtual ~ConnectionMemory() = default;
  virtual RememberedConnection recall() = 0;
  // The connection to `up` came up, or, with none, the user let the device go. Returns the
  // new revision of what was written, none when nothing changed or nothing could be written.
  virtual std::optional<std::int64_t> remember(const std::optional<ReconnectTarget>& up) noexcept = 0;
};

// The memory kept in `store`'s settings. A write that fails is told on `log` and forgotten:
// the connection it is about works all the same.
std::shared_ptr<ConnectionMemory> settings_connection_memory(std::shared_ptr<PresetStore> store,
                                                             std::function<void(const std::string&)> log);

}  // namespace lumivane
