/*
 * Holds the retry state for a lost connection and renders it for the page. lost() or resume()
 * leads to waiting, take_due() hands out the target and moves to trying, then failed() goes back
 * to waiting or connected() to idle. There is no timer here: the caller has to poll take_due() and
 * report how each attempt ended, since trying does not time out.
 */
#include "ui/backend/reconnect_schedule.hpp"

#include <algorithm>
#include <utility>

namespace lumivane {

const char* status_name(ReconnectStatus status) {
  switch (status) {
    case ReconnectStatus::idle:
      return "idle";
    case ReconnectStatus::waiting:
      return "waiting";
    case ReconnectStatus::trying:
      return "trying";
    case ReconnectStatus::stopped:
      return "stopped";
  }
  return "idle";
}

Json to_json(const ReconnectNews& news, double now) {
  Json out = Json::object();
  out["status"] = status_name(news.status);
  out["next_at"] = news.next_at ? Json(*news.next_at) : Json(nullptr);
  out["in_seconds"] = news.next_at ? Json(std::max(0.0, *news.next_at - now)) : Json(nullptr);
  out["attempt"] = news.attempt;
  out["local_ip"] = news.target ? Json(news.target->local_ip) : Json(nullptr);
  out["device_ip"] = news.target ? Json(news.target->device_ip) : Json(nullptr);
  return out;
}

void ReconnectSchedule::set_enabled(bool on) {
  if (!on) stop();
  enabled_ = on;
}

void ReconnectSchedule::lost(ReconnectTarget target, Time now) {
  if (!enabled_ || !up_) return;
  // Cleared so that a repeated report of the same loss cannot restart the steps.
  up_ = false;
  target_ = std::move(target);
  attempt_ = 0;
  step_ = 0;
  _wait(now);
}

void ReconnectSchedule::resume(ReconnectTarget target, Time now) {
  if (!enabled_) return;
  target_ = std::move(target);
  // This attempt uses no backoff step: if it fails, attempt 2 follows after 1 s.
  attempt_ = 1;
  step_ = 0;
  due_ = now;
  status_ = ReconnectStatus::waiting;
}

void ReconnectSchedule::_wait(Time now) {
  // After a loss step_ is 0: the wait is 1 s, for attempt 1. The sixth wait reaches 30 s, where
  // step_ stays at 5 while attempt_ counts on.
  due_ = now + BACKOFF[std::min(step_, BACKOFF.size() - 1)];
  step_ = std::min(step_ + 1, BACKOFF.size() - 1);
  ++attempt_;
  status_ = ReconnectStatus::waiting;
}

std::optional<ReconnectTarget> ReconnectSchedule::take_due(Time now) {
  if (status_ != ReconnectStatus::waiting || !due_ || now < *due_) return std::nullopt;
  status_ = ReconnectStatus::trying;
  due_.reset();
  return target_;
}

void ReconnectSchedule::failed(Time now) {
  // A stop while the attempt ran stands.
  if (status_ == ReconnectStatus::trying) _wait(now);
}

void ReconnectSchedule::connected() {
  up_ = true;
  status_ = ReconnectStatus::idle;
  due_.reset();
  step_ = 0;
  attempt_ = 0;
}

bool ReconnectSchedule::stop() {
  const bool pending = status_ == ReconnectStatus::waiting || status_ == ReconnectStatus::trying;
  if (pending) status_ = ReconnectStatus::stopped;
  // A loss reported after the stop is then ignored until connected() runs again.
  up_ = false;
  due_.reset();
  step_ = 0;
  attempt_ = 0;
  return pending;
}

bool ReconnectSchedule::hurry(Time now) {
  if (status_ != ReconnectStatus::waiting) return false;
  due_ = now;
  return true;
}

ReconnectNews ReconnectSchedule::news(Time now, double wall_now) const {
  ReconnectNews out;
  out.status = status_;
  out.attempt = status_ == ReconnectStatus::waiting || status_ == ReconnectStatus::trying ? attempt_ : 0;
  if (status_ != ReconnectStatus::idle) out.target = target_;
  if (const auto at = due()) {
    // Carries the remaining steady-clock time over to the wall clock: due in 3.5 s at wall time
    // 100 gives 103.5.
    out.next_at = wall_now + std::chrono::duration<double>(*at - now).count();
  }
  return out;
}

}  // namespace lumivane
