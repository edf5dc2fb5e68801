#pragma once
// One open `/api/events` stream: the subscription the handler opened for it, written to its
// connection by the connection's own thread until the client goes, stops taking data or the
// subscription ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "ui/backend/publisher.hpp"
#include "ui/common/json.hpp"

namespace lumivane {

class ControllerService;

struct EventStream {
  static constexpr std::chrono::milliseconds RETRY{2000};
  static constexpr std::chrono::seconds KEEP_ALIVE{15};
  // A client that has taken none of the bytes waiting for it this long is let go.
  static constexpr std::chrono::seconds STALL_LIMIT{30};

  std::shared_ptr<ControllerService> service;
  std::shared_ptr<Subscription> subscription;
  // The body of the `lan` event; only streams that show the LAN panel have one.
  std::function<Json()> lan_body = {};
  // Whatever must live exactly as long as the stream (a paired device's presence).
  std::shared_ptr<void> holder = {};
  // For a paired device's stream: whether the device is paired still. Asked every
  // PAIRING_CHECK, so a revoke made by another launcher on the same folder ends it too.
  std::function<bool()> still_paired = {};
  static constexpr std::chrono::seconds PAIRING_CHECK{1};
};

// Writes the stream's head, the retry hint, the current state, the reconnect news while
// there is any and the meter report, then every delivery as it comes and a comment every
// KEEP_ALIVE. No service lock is held while writing.
void pump_event_stream(int fd, const EventStream& stream, std::string_view server);

}  // namespace lumivane
