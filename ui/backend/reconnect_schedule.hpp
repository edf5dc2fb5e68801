#pragma once
// When the service tries a lost device again: after a loss the attempts come 1, 2, 4, 8 and
// 15 s apart and then every 30 s; any connection that comes up starts the steps over, and a
// user who lets the device go ends them until the next connect. The caller passes the time
// in, so the schedule runs on whatever clock it is given.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "ui/common/json.hpp"

namespace lumivane {

struct ReconnectTarget {
  std::string local_ip;
  std::string device_ip;

  bool operator==(const ReconnectTarget&) const = default;
};

enum class ReconnectStatus {
  idle,     // nothing to do: connected, or never lost
  waiting,  // an attempt is due at a set time
  trying,   // an attempt is running
  stopped,  // the user ended the attempts
};

// What the page hears of the schedule.
struct ReconnectNews {
  ReconnectStatus status = ReconnectStatus::idle;
  std::optional<double> next_at;  // wall-clock seconds of the waiting attempt
  int attempt = 0;                // the waiting or running attempt, from 1; 0 when none
  std::optional<ReconnectTarget> target;

  bool operator==(const ReconnectNews&) const = default;
};

// {"status": "waiting", "next_at": 1765972931.5, "in_seconds": 3.5, "attempt": 2,
//  "local_ip": "169.254.105.31", "device_ip": "169.254.217.249"}; `in_seconds` is counted
// from wall-clock `now`, never below 0; absent values are null.
Json to_json(const ReconnectNews& news, double now);
const char* status_name(ReconnectStatus status);

class ReconnectSchedule {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::array<std::chrono::seconds, 6> BACKOFF{
      std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
      std::chrono::seconds(8), std::chrono::seconds(15), std::chrono::seconds(30)};

  explicit ReconnectSchedule(bool enabled = true) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  // Off ends whatever is pending, as a stop does; on starts nothing before the next loss.
  void set_enabled(bool on);

  // The connection to `target` was lost: the first attempt one step from `now`. Only a
  // connection that came up can be lost, once.
  void lost(ReconnectTarget target, Time now);
  // At start, for a device that was connected as the program ended: an attempt at once.
  void resume(ReconnectTarget target, Time now);
  // The target of the attempt due at `now`, which is then running; none when none is due.
  std::optional<ReconnectTarget> take_due(Time now);
  // The running attempt failed: the next one after the next step.
  void failed(Time now);
  // A connection came up, by an attempt or by hand.
  void connected();
  // The user let the device go, connected elsewhere or pressed Stop. Returns whether an
  // attempt was waiting or running.
  bool stop();
  // "Reconnect now": the waiting attempt is due at `now`. False when none is waiting.
  bool hurry(Time now);

  ReconnectStatus status() const { return status_; }
  std::optional<Time> due() const { return status_ == ReconnectStatus::waiting ? due_ : std::nullopt; }
  // The news as of monotonic `now`, whose wall-clock reading is `wall_now`.
  ReconnectNews news(Time now, double wall_now) const;

 private:
  void _wait(Time now);

  bool enabled_;
  ReconnectStatus status_ = ReconnectStatus::idle;
  std::optional<ReconnectTarget> target_;
  std::optional<Time> due_;
  std::size_t step_ = 0;  // the BACKOFF step the next failure waits
  int attempt_ = 0;
  bool up_ = false;  // a connection is up that a loss would end
};

}  // namespace lumivane
