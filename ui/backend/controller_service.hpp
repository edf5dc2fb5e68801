#pragma once
// The single owner of the device for the web front ends: the state record the page polls,
// a one-job-at-a-time worker that also re-reads the device every 1.5 s and, in device mode,
// connects again by itself to a device it lost, the meter report and a short event log.
// The mode (demo or device) is fixed at creation.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/backend/change.hpp"
#include "ui/backend/connection_memory.hpp"
#include "ui/backend/demo_changes.hpp"
#include "ui/backend/publisher.hpp"
#include "ui/backend/recall_job.hpp"
#include "ui/backend/reconnect_schedule.hpp"
#include "ui/backend/service_state.hpp"
#include "ui/common/clock.hpp"
#include "ui/common/json.hpp"

namespace lumivane {

class MeteredDevice;

// Makes a device object, not yet connected, from (local address, device address).
using DeviceFactory =
    std::function<std::shared_ptr<MeteredDevice>(const std::string& local_ip, const std::string& device_ip)>;

// The default factory: a MeteredDevice.
DeviceFactory metered_device_factory();

class ControllerService : public std::enable_shared_from_this<ControllerService> {
 public:
  static constexpr std::chrono::milliseconds POLL_INTERVAL{1500};
  static constexpr std::chrono::seconds CLOSE_WAIT{6};
  // While anyone subscribes: the demo's meter rate, and how often a silent device's meter
  // status is looked at again.
  static constexpr std::chrono::milliseconds METER_TICK{50};

  // What the service's clock reads; tests turn it by hand.
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // Builds the state record and starts the worker thread before it returns. Only with a
  // `memory` does a device-mode service connect again by itself: it notes each connection
  // there, reconnects once `resume_remembered` is called when the device was connected as
  // the last run ended, and tries a lost device again while the memory's setting allows it.
  static std::shared_ptr<ControllerService> create(bool demo = false,
                                                   DeviceFactory device_factory = metered_device_factory(),
                                                   std::shared_ptr<ConnectionMemory> memory = nullptr,
                                                   Now now = {});
  ~ControllerService();
  ControllerService(const ControllerService&) = delete;
  ControllerService& operator=(const ControllerService&) = delete;

  bool demo() const { return demo_; }

  // The state record as served, with "age_seconds" added.
  Json snapshot() const;

  // The current state record. Every update puts a new record in its place, so the one
  // returned never changes under its holder.
  std::shared_ptr<const ServiceState> state() const;

  // The meter report; never waits behind a job or on device traffic.
  Json meters() const;

  // Accepts a job and returns its future, or fails at once (InvalidInput "Unknown action.",
  // Failure "Another operation is in progress. Please wait."). `source` names where the
  // change came from in the log entries the job publishes.
  std::future<bool> submit(const std::string& action, Json data, std::optional<std::string> source = std::nullopt);

  // A recall accepted as the job "recall" under the same busy rule; `report` is complete
  // once `done` is.
  struct RecallTicket {
    std::future<bool> done;
    std::shared_ptr<const RecallReport> report;
  };
  RecallTicket submit_recall(RecallOrder order, std::optional<std::string> source = std::nullopt);

  // The plan and the preview rows of a recall from the confirmed values now; sends nothing
  // and takes no busy slot. NetworkError while not connected.
  RecallModel preview_recall(const RecallOrder& order) const;

  // The attempts to reach a lost device again, as the page hears of them.
  ReconnectNews reconnect_news() const;
  // "Reconnect now" (Failure when no attempt is waiting) or "stop"; returns the news after.
  enum class ReconnectOrder { now, stop };
  ReconnectNews reconnect(ReconnectOrder order);
  // The setting that lets a lost device be tried again.
  void set_auto_reconnect(bool on);
  // Has the worker look at its clock again, as after the clock moved on.
  void wake();
  // Connects to the device the last run ended connected to, if any; a front end calls it once
  // it serves, so that a start that ends at once never touches the device.
  void resume_remembered();

  // Where every new state record, log entry and meter report goes out.
  Publisher& publisher() const { return *publisher_; }

  // Stops the worker (waiting at most 6 s) and disconnects the device. Called once.
  void close();

  static Change validate_change(const Json& data) { return lumivane::validate_change(data); }

  // The demo snapshot the demo device starts from.
  static DeviceSnapshot demo_snapshot() { return lumivane::demo_snapshot(); }

 private:
  enum class Action { connect, disconnect, refresh, discover, set, recall };

  // A recall's order and the report its job fills in.
  struct RecallRun {
    RecallOrder order;
    RecallReport report;
    ControlValues expected{};        // what the device should hold after the sets so far
    ControlValues expected_after{};  // the same with the failed set applied as well
  };

  struct Job {
    Action action;
    Json data;
    std::optional<std::string> source;
    std::promise<bool> promise;
    std::shared_ptr<RecallRun> recall;  // the recall job's own
    bool automatic = false;             // a connect the service made of itself
  };

  using Clock = std::chrono::steady_clock;

  ControllerService(bool demo, DeviceFactory device_factory, std::shared_ptr<ConnectionMemory> memory, Now now);

  // The worker and its failure policy.
  void _worker();
  void _meter_ticker();
  std::shared_ptr<Job> _take_job(std::optional<Clock::time_point> until);
  // The reconnect attempt that is due, holding the busy slot, unless a job has it.
  std::shared_ptr<Job> _due_attempt();
  // Changes the schedule under its lock and tells the subscribers.
  template <class Edit>
  void _reschedule(Edit&& edit) {
    std::lock_guard guard(jobs_lock_);
    std::forward<Edit>(edit)(schedule_);
    publisher_->publish_reconnect(schedule_.news(now_(), wall_now()));
  }
  void _remember(const std::optional<ReconnectTarget>& up);
  void _run(Job& job);
  void _after_failure(Action action, const std::string& message);
  void _refresh();
  void _lost_connection(const std::string& message);

  void _execute(Job& job);
  // Takes the busy slot for `name` and queues the job, or refuses as busy.
  void _accept(std::shared_ptr<Job> job, const std::string& name);

  // Applies `edit` to a copy of the state record and puts the copy in its place, in one step
  // under the lock; returns the new record. An edit that throws changes nothing.
  template <class Edit>
  std::shared_ptr<const ServiceState> _update(Edit&& edit) {
    std::lock_guard guard(lock_);
    return _update_locked(std::forward<Edit>(edit));
  }
  // The same, for a caller that holds the lock already. Every new record is made here.
  template <class Edit>
  std::shared_ptr<const ServiceState> _update_locked(Edit&& edit) {
    auto next = std::make_shared<ServiceState>(*state_);
    std::forward<Edit>(edit)(*next);
    // Published under the lock, so subscribers see the records in the order they were made.
    if (*next != *state_) publisher_->publish_state(next);
    state_ = next;
    return next;
  }
  void _event(std::string text, EventKind kind = EventKind::info);

  void _connect(const Job& job);
  void _disconnect();
  void _discover(const Json& data);
  void _set(const Json& data);
  void _recall(RecallRun& run);

  // Device-mode pieces, kept with the device code.
  void _device_connect(const std::string& local_ip, const std::string& device_ip,
                       const std::string& interface_name);
  void _device_apply(const Change& change);

  bool connected() const;
  std::shared_ptr<MeteredDevice> current_device() const;

  const bool demo_;
  const DeviceFactory device_factory_;

  mutable std::mutex lock_;  // guards state_ and device_
  std::shared_ptr<const ServiceState> state_;
  std::shared_ptr<MeteredDevice> device_;
  bool connection_made_ = false;  // a device connection has been open once; worker only
  std::optional<std::string> source_;  // where the running job came from; worker only
  const std::shared_ptr<Publisher> publisher_ = std::make_shared<Publisher>();

  mutable std::mutex jobs_lock_;  // guards jobs_ and stop_'s change, so a waiting worker never misses either
  std::condition_variable jobs_ready_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::atomic<bool> stop_{false};
  bool wake_ = false;            // the schedule changed under a waiting worker
  ReconnectSchedule schedule_;   // guarded by jobs_lock_, which the worker waits on
  std::optional<ReconnectTarget> remembered_;  // until resumed; guarded by jobs_lock_
  const std::shared_ptr<ConnectionMemory> memory_;
  const Now now_;

  std::mutex worker_done_lock_;
  std::condition_variable worker_done_cv_;
  bool worker_done_ = false;
  std::atomic<bool> closed_{false};

  std::mutex ticker_lock_;
  std::condition_variable ticker_stop_cv_;  // the stop, and the meter ticker's end
  bool ticker_done_ = false;
};

}  // namespace lumivane
