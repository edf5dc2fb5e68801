/*
 * Runs the front ends' requests against a real or a demo device, one job at a time. submit and
 * submit_recall build a job, _accept claims the busy slot in the state record and queues it, and
 * _execute hands it to the method that does the work and replaces the record through _update. A
 * second thread publishes meter reports. lock_ covers the record and the device pointer,
 * jobs_lock_ the queue and the reconnect schedule. Both threads hold a reference to the service,
 * so it is close that ends them, not dropping the last outside pointer.
 */
#include "ui/backend/controller_service.hpp"

#include <string_view>
#include <utility>

#include "ui/backend/event_texts.hpp"
#include "ui/backend/meter_report.hpp"
#include "ui/backend/phantom_consent.hpp"
#include "ui/common/clock.hpp"
#include "ui/common/detached_thread.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/ipv4_address.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/controller/network_interfaces.hpp"
#include "ui/discovery/discovery.hpp"
#include "ui/metering/metered_device.hpp"

namespace lumivane {
namespace {

constexpr std::size_t WORKER_STACK = 4 * 1024 * 1024;
constexpr std::size_t TICKER_STACK = 256 * 1024;

std::string status_of(const Json& report) {
  const Json& status = member_or_null(report, "status");
  return status.is_string() ? status.get<std::string>() : std::string();
}

// "local_ip" and friends: a missing member counts as the empty string.
std::string address_member(const Json& data, const char* name) {
  // A value that is not a string goes in as its JSON text, so the number 42 meets the same check
  // as the string "42".
  const Json& v = member_or_null(data, name);
  if (v.is_null()) return Ipv4Address::require("").text();
  if (!v.is_string()) return Ipv4Address::require(dump_json(v)).text();
  return Ipv4Address::require(v.get<std::string>()).text();
}

// The name of the host interface that has `local_ip`, from one fresh interface list.
std::string interface_name_for(const std::string& local_ip) {
  for (const auto& item : get_mac_interfaces(print_lines)) {
    if (item.ip == local_ip) return item.name;
  }
  throw InvalidInput("Choose an available network interface.");
}

}  // namespace

std::shared_ptr<ControllerService> ControllerService::create(bool demo, DeviceFactory device_factory,
                                                             std::shared_ptr<ConnectionMemory> memory, Now now) {
  // The constructor is private, which rules out make_shared; the threads start once this pointer
  // exists, because each copies it.
  std::shared_ptr<ControllerService> service(
      new ControllerService(demo, std::move(device_factory), std::move(memory), std::move(now)));
  // The worker is a daemon: it owns a reference, so nothing it touches dies under it. Its
  // stack is fixed here, not left to the platform's default for threads.
  start_detached_thread([service] { service->_worker(); }, WORKER_STACK);
  start_detached_thread([service] { service->_meter_ticker(); }, TICKER_STACK);
  return service;
}

ControllerService::ControllerService(bool demo, DeviceFactory device_factory, std::shared_ptr<ConnectionMemory> memory,
                                     Now now)
    : demo_(demo),
      device_factory_(std::move(device_factory)),
      state_(std::make_shared<const ServiceState>(initial_state(demo, wall_now()))),
      memory_(demo ? nullptr : std::move(memory)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {
  // Without a memory nothing is noted, so nothing would be found again either.
  schedule_.set_enabled(memory_ != nullptr);
  if (!memory_) return;
  // Neither thread runs yet, so the schedule and remembered_ are filled in without jobs_lock_. The
  // target is just held here; resume_remembered hands it to the schedule.
  const RememberedConnection remembered = memory_->recall();
  schedule_.set_enabled(remembered.auto_reconnect);
  remembered_ = remembered.connected;
}

ControllerService::~ControllerService() = default;

std::shared_ptr<const ServiceState> ControllerService::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

Json ControllerService::snapshot() const { return with_age(*state(), wall_now()); }

bool ControllerService::connected() const { return state()->connected; }

std::shared_ptr<MeteredDevice> ControllerService::current_device() const {
  std::lock_guard guard(lock_);
  return device_;
}

Json ControllerService::meters() const {
  bool is_connected = false;
  std::shared_ptr<MeteredDevice> device;
  {
    // Flag and pointer are read under one lock so that they belong to the same moment. The copied
    // pointer keeps the device alive while its report is made after unlocking.
    std::lock_guard guard(lock_);
    is_connected = state_->connected;
    device = device_;
  }
  if (is_connected && demo_) return demo_meter_report(mono_now());
  if (is_connected && device) return device->meters();
  return offline_meter_report(demo_);
}

std::future<bool> ControllerService::submit(const std::string& action, Json data,
                                            std::optional<std::string> source) {
  // recall has no entry, so submit refuses that name: such a job needs the RecallRun that
  // submit_recall attaches and _execute dereferences.
  static constexpr std::pair<std::string_view, Action> ACTIONS[] = {{"connect", Action::connect},
                                                                    {"disconnect", Action::disconnect},
                                                                    {"refresh", Action::refresh},
                                                                    {"discover", Action::discover},
                                                                    {"set", Action::set}};
  std::optional<Action> known;
  for (const auto& [name, a] : ACTIONS) {
    if (action == name) known = a;
  }
  if (!known) throw InvalidInput("Unknown action.");
  auto job = std::make_shared<Job>();
  job->action = *known;
  job->data = std::move(data);
  job->source = std::move(source);
  // Taken before the hand-over: _accept moves the job away, and it may be finished before submit
  // returns.
  auto future = job->promise.get_future();
  _accept(std::move(job), action);
  return future;
}

ControllerService::RecallTicket ControllerService::submit_recall(RecallOrder order, std::optional<std::string> source) {
  // Refused before it is queued when the confirmed values already show 48V going on (a busy
  // service says so first); the job looks again at the values it reads.
  if (!order.phantom_agreed) {
    const auto state = this->state();
    if (state->connected && state->snapshot && !state->busy) {
      const ControlValues current = values_of(*state->snapshot);
      require_phantom_agreement(current, recall_model(current, order.target, order.choice).steps, false);
    }
  }
  auto job = std::make_shared<Job>();
  job->action = Action::recall;
  job->source = std::move(source);
  job->recall = std::make_shared<RecallRun>();
  job->recall->order = std::move(order);
  // The report lives as long as either the job or the ticket holds the run.
  RecallTicket ticket{job->promise.get_future(),
                      std::shared_ptr<const RecallReport>(job->recall, &job->recall->report)};
  _accept(std::move(job), "recall");
  return ticket;
}

void ControllerService::_accept(std::shared_ptr<Job> job, const std::string& name) {
  {
    std::lock_guard guard(lock_);
    // Test and claim share one hold of lock_, so of two callers arriving together one is queued
    // and the other gets the Failure.
    if (state_->busy) throw Failure("Another operation is in progress. Please wait.");
    _update_locked([&](ServiceState& s) {
      s.busy = name;
      s.error.reset();
    });
  }
  {
    // lock_ has been released by now, so this method never holds both mutexes at once.
    std::lock_guard guard(jobs_lock_);
    jobs_.push_back(std::move(job));
  }
  jobs_ready_.notify_one();
}

ReconnectNews ControllerService::reconnect_news() const {
  std::lock_guard guard(jobs_lock_);
  return schedule_.news(now_(), wall_now());
}

ReconnectNews ControllerService::reconnect(ReconnectOrder order) {
  bool stopped = false;
  {
    std::lock_guard guard(jobs_lock_);
    if (order == ReconnectOrder::now) {
      // A refusal throws before any news is published or the worker is woken.
      if (!schedule_.hurry(now_())) throw Failure("No reconnect attempt is waiting.");
    } else {
      stopped = schedule_.stop();
    }
    publisher_->publish_reconnect(schedule_.news(now_(), wall_now()));
    wake_ = true;
  }
  // jobs_lock_ is free from here on, so noting the stop in the memory, which can mean a file
  // write, does not block users of the queue.
  jobs_ready_.notify_all();
  // Stopped by hand, the device is no longer one to connect to at the next start.
  if (stopped) _remember(std::nullopt);
  return reconnect_news();
}

void ControllerService::set_auto_reconnect(bool on) {
  {
    std::lock_guard guard(jobs_lock_);
    // Setting the same value again publishes nothing and wakes no one. A real change reaches the
    // schedule alone; the memory is not written from here.
    if (schedule_.enabled() == on) return;
    schedule_.set_enabled(on);
    publisher_->publish_reconnect(schedule_.news(now_(), wall_now()));
    wake_ = true;
  }
  jobs_ready_.notify_all();
}

void ControllerService::wake() {
  {
    std::lock_guard guard(jobs_lock_);
    wake_ = true;
  }
  jobs_ready_.notify_all();
}

void ControllerService::resume_remembered() {
  {
    std::lock_guard guard(jobs_lock_);
    if (!remembered_) return;
    schedule_.resume(*remembered_, now_());
    // Cleared so that a second call finds nothing to resume.
    remembered_.reset();
    wake_ = true;
  }
  jobs_ready_.notify_all();
}

void ControllerService::_remember(const std::optional<ReconnectTarget>& up) {
  if (!memory_) return;
  // A revision comes back only when something was written, so an unchanged or failed note is not
  // announced to subscribers.
  if (const auto revision = memory_->remember(up)) publisher_->publish_store(StoreFile::settings, *revision);
}

void ControllerService::close() {
  // The first caller goes through; a later one returns at once, without waiting for the shutdown
  // to finish.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard guard(jobs_lock_);
    stop_ = true;
  }
  jobs_ready_.notify_all();
  {
    // Taken, so a ticker between its look at stop_ and its wait cannot miss the news.
    std::lock_guard guard(ticker_lock_);
  }
  ticker_stop_cv_.notify_all();
  // Also wakes a ticker asleep for want of subscribers.
  publisher_->close();
  {
    std::unique_lock guard(ticker_lock_);
    // This wait and the worker's below each have their own limit, so together they can take 12 s
    // before the device is disconnected.
    ticker_stop_cv_.wait_for(guard, CLOSE_WAIT, [this] { return ticker_done_; });
  }
  {
    std::unique_lock guard(worker_done_lock_);
    worker_done_cv_.wait_for(guard, CLOSE_WAIT, [this] { return worker_done_; });
  }
  // Reached even when a wait above ran out, so a stuck thread does not keep the device connected.
  if (auto device = current_device()) device->disconnect();
}

void ControllerService::_event(std::string text, EventKind kind) {
  EventEntry entry{wall_now(), std::move(text), kind};
  std::lock_guard guard(lock_);
  // Must come before entry is moved into the LogItem. Holding lock_ over both publishes keeps the
  // log items in the order of the state records.
  _update_locked([&](ServiceState& s) { add_event(s.events, entry); });
  publisher_->publish_log(LogItem{std::move(entry), source_});
}

void ControllerService::_meter_ticker() {
  // Asleep while nobody listens: there is no one to tick for until a subscriber comes.
  while (!stop_ && publisher_->wait_for_subscriber()) {
    std::unique_lock guard(ticker_lock_);
    // The predicate lets a stop cut the tick short; otherwise the thread looks at most about 20
    // times a second.
    ticker_stop_cv_.wait_for(guard, METER_TICK, [this] { return stop_.load(); });
    if (stop_) break;
    // Released before the report is made and published, so close does not wait on ticker_lock_ for
    // that work.
    guard.unlock();
    // The last subscriber may have left during the tick; the loop head then sleeps until another
    // comes.
    if (publisher_->subscribers() == 0) continue;
    // The demo's levels at its own rate; a device's report only when its status has changed
    // by time alone (live to stale, or to offline), its frames being published as they come.
    Json report = meters();
    if ((demo_ && connected()) || status_of(report) != publisher_->last_meter_status()) {
      publisher_->publish_meters(report);
    }
  }
  {
    // Set under the mutex close waits with, so the change cannot fall between its check and its
    // sleep.
    std::lock_guard guard(ticker_lock_);
    ticker_done_ = true;
  }
  ticker_stop_cv_.notify_all();
}

// Catches nothing: an exception from a job's method passes straight to the caller, which has to
// settle the failure.
void ControllerService::_execute(Job& job) {
  const Json& data = job.data;
  switch (job.action) {
    case Action::connect:
      return _connect(job);
    case Action::disconnect:
      return _disconnect();
    case Action::refresh:
      return _refresh();
    case Action::discover:
      return _discover(data);
    case Action::set:
      return _set(data);
    case Action::recall:
      return _recall(*job.recall);
  }
}

void ControllerService::_connect(const Job& job) {
  const Json& data = job.data;
  // The demo reads no addresses and touches neither the schedule nor the memory.
  if (demo_) {
    const double now = wall_now();
    _update([&](ServiceState& s) {
      s.connected = true;
      s.updated_at = now;
    });
    return;
  }
  bool replaced = false;  // the previous connection is gone
  try {
    const std::string local_ip = address_member(data, "local_ip");
    const std::string device_ip = address_member(data, "device_ip");
    const std::string name = interface_name_for(local_ip);
    // Up to here a bad address or a missing interface has left the current connection alone, so
    // such a failure by hand changes neither schedule nor memory. From here on the old connection
    // counts as given up, even if the new device does not answer.
    replaced = true;
    _device_connect(local_ip, device_ip, name);
    _event(connected_event(device_ip), EventKind::success);
    _reschedule([](ReconnectSchedule& s) { s.connected(); });
    _remember(ReconnectTarget{local_ip, device_ip});
  } catch (...) {
    // Tested before replaced: an attempt of the service's own that fails, even for want of the
    // interface, goes back to the schedule, and the remembered device is kept.
    if (job.automatic) {
      _reschedule([now = now_()](ReconnectSchedule& s) { s.failed(now); });
    } else if (replaced) {
      // Connected by hand to another device that did not answer: nothing to go back to.
      _reschedule([](ReconnectSchedule& s) { s.stop(); });
      _remember(std::nullopt);
    }
    // Passed on after the bookkeeping, so the job still ends as a failure.
    throw;
  }
}

void ControllerService::_disconnect() {
  if (auto device = current_device()) device->disconnect();
  _update([](ServiceState& s) { s.connected = false; });
  _event(DISCONNECTED_EVENT, EventKind::info);
  if (demo_) return;
  // Without this a waiting attempt could bring back the device the user has just let go.
  _reschedule([](ReconnectSchedule& s) { s.stop(); });
  _remember(std::nullopt);
}

void ControllerService::_discover(const Json& data) {
  const std::string local_ip = address_member(data, "local_ip");
  // Looked up in demo mode too, so even the demo's discovery needs an address this host has.
  const std::string name = interface_name_for(local_ip);
  if (demo_) {
    _update([](ServiceState& s) { s.candidates = {DEMO_CANDIDATE}; });
    return;
  }
  std::vector<std::string> found = discover(local_ip, name);
  // Read before the list is moved into the state record, after which its size can no longer be
  // relied on.
  const std::size_t count = found.size();
  _update([&](ServiceState& s) { s.candidates = std::move(found); });
  _event(discovery_event(count), EventKind::info);
}

void ControllerService::_set(const Json& data) {
  // Comes before validation, so without a connection even a malformed change is answered with this
  // message.
  if (!connected()) throw NetworkError("Connect to a device before changing parameters.");
  const Change change = validate_change(data);
  if (demo_) {
    // Worked out before _update takes the lock; if it throws, as value() does on a record without
    // a snapshot, the state stays as it was.
    DeviceSnapshot changed = changed_snapshot(state()->snapshot.value(), change);
    const double now = wall_now();
    _update([&](ServiceState& s) {
      s.snapshot = std::move(changed);
      s.updated_at = now;
    });
  } else {
    _device_apply(change);
    _refresh();
  }
  // Reached only when the steps above have not thrown, so a change whose apply or refresh fails is
  // not logged as a success.
  _event(change_event(change, demo_), EventKind::success);
}

}  // namespace lumivane
