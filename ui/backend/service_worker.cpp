// The service's worker: one job at a time, a poll of the connected device between jobs,
// and what follows a failed job.

#include "ui/backend/controller_service.hpp"
#include "ui/backend/device_snapshot.hpp"
#include "ui/backend/event_texts.hpp"
#include "ui/common/clock.hpp"
#include "ui/common/errors.hpp"
#include "ui/metering/metered_device.hpp"

namespace lumivane {

void ControllerService::_worker() {
  auto next_poll = Clock::now() + POLL_INTERVAL;
  while (!stop_) {
    // Only this thread changes `connected`, so while it is false no poll can come due.
    std::shared_ptr<Job> job = _take_job(connected() ? std::optional(next_poll) : std::nullopt);
    if (stop_) break;
    if (job) {
      _run(*job);
    } else if (auto attempt = _due_attempt()) {
      _run(*attempt);
    } else if (connected() && Clock::now() >= next_poll) {
      try {
        _refresh();
      } catch (const std::exception& e) {
        _lost_connection(message_of(e));
      }
    } else {
      continue;
    }
    next_poll = Clock::now() + POLL_INTERVAL;
  }
  {
    std::lock_guard guard(worker_done_lock_);
    worker_done_ = true;
  }
  worker_done_cv_.notify_all();
}

std::shared_ptr<ControllerService::Job> ControllerService::_take_job(std::optional<Clock::time_point> until) {
  std::unique_lock guard(jobs_lock_);
  auto ready = [this] { return !jobs_.empty() || stop_ || wake_; };
  // Waits are lengths on the service's own clock, so a clock turned by hand never spins this.
  std::optional<Clock::duration> wait;
  if (until) wait = *until - Clock::now();
  if (const auto due = schedule_.due()) wait = std::min(wait.value_or(Clock::duration::max()), *due - now_());
  if (wait) {
    jobs_ready_.wait_for(guard, std::max(*wait, Clock::duration::zero()), ready);
  } else {
    jobs_ready_.wait(guard, ready);
  }
  wake_ = false;
  if (stop_ || jobs_.empty()) return nullptr;
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::shared_ptr<ControllerService::Job> ControllerService::_due_attempt() {
  if (demo_) return nullptr;
  // Held throughout, so no job is accepted between the look at busy and the attempt taking it.
  std::lock_guard guard(lock_);
  if (state_->busy) return nullptr;
  std::optional<ReconnectTarget> target;
  {
    std::lock_guard jobs(jobs_lock_);
    target = schedule_.take_due(now_());
    if (!target) return nullptr;
    publisher_->publish_reconnect(schedule_.news(now_(), wall_now()));
  }
  _update_locked([](ServiceState& s) {
    s.busy = "connect";
    s.error.reset();
  });
  auto job = std::make_shared<Job>();
  job->action = Action::connect;
  job->data = Json::object();
  job->data["local_ip"] = target->local_ip;
  job->data["device_ip"] = target->device_ip;
  job->source = "reconnect";
  job->automatic = true;
  return job;
}

void ControllerService::_run(Job& job) {
  std::exception_ptr failure;
  source_ = job.source;
  try {
    _execute(job);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    _after_failure(job.action, message_of(e));
    // The re-read after the failure shows what the failed set left on the device (a write
    // may take without its echo) and what else moved while the recall ran.
    const auto state = this->state();
    if (job.recall && job.recall->report.failed && state->connected && state->snapshot) {
      RecallReport& report = job.recall->report;
      const ControlValues found = values_of(*state->snapshot);
      report.device_holds = found[report.failed->control];
      report.changed_meanwhile = changed_meanwhile(job.recall->expected, job.recall->expected_after, found);
    }
  }
  source_.reset();
  _update([](ServiceState& s) { s.busy.reset(); });
  if (failure) {
    job.promise.set_exception(failure);
  } else {
    job.promise.set_value(true);
  }
}

void ControllerService::_after_failure(Action action, const std::string& message) {
  _update([&](ServiceState& s) { s.error = message; });
  _event(message, EventKind::error);
  // Before any connection there is nothing lost and no confirmed value to show.
  if (demo_ || !connection_made_) return;
  if (action == Action::set || action == Action::recall) {
    try {
      _refresh();
      _update([&](ServiceState& s) { s.error = message; });
    } catch (const std::exception&) {
      _lost_connection(message);
    }
  } else if (action == Action::refresh) {
    _lost_connection(message);
  }
}

void ControllerService::_refresh() {
  if (demo_) {
    if (!connected()) return;
    const double now = wall_now();
    _update([&](ServiceState& s) { s.updated_at = now; });
    return;
  }
  auto device = current_device();
  if (!device || !device->running()) {
    throw NetworkError("The device connection was lost. Reconnect to continue.");
  }
  DeviceSnapshot snapshot = read_snapshot(*device);
  const double now = wall_now();
  _update([&](ServiceState& s) {
    s.snapshot = std::move(snapshot);
    s.updated_at = now;
    s.connected = true;
    s.error.reset();
  });
}

void ControllerService::_lost_connection(const std::string& message) {
  if (auto device = current_device()) device->disconnect();
  _update([&](ServiceState& s) {
    s.connected = false;
    s.error = message;
  });
  _event(LOST_CONNECTION_EVENT, EventKind::error);
  const auto state = this->state();
  if (demo_ || !state->local_ip || !state->device_ip) return;
  _reschedule([&, now = now_()](ReconnectSchedule& s) { s.lost(ReconnectTarget{*state->local_ip, *state->device_ip}, now); });
}

}  // namespace lumivane
