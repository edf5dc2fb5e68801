#include "ui/backend/controller_service.hpp"

#include <string_view>
#include <utility>

#include "ui/backend/event_texts.hpp"
#include "ui/backend/state_record.hpp"
#include "ui/common/clock.hpp"
#include "ui/common/detached_thread.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/ipv4_address.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/controller/network_interfaces.hpp"

namespace lumivane {
namespace {

constexpr std::size_t WORKER_STACK = 4 * 1024 * 1024;

const Json& member(const Json& data, const char* name) {
  static const Json missing;
  auto it = data.find(name);
  return it == data.end() ? missing : *it;
}

// "local_ip" and friends: a missing member counts as the empty string.
std::string address_member(const Json& data, const char* name) {
  const Json& v = member(data, name);
  if (v.is_null()) return require_ipv4("");
  if (!v.is_string()) return require_ipv4(dump_json(v));
  return require_ipv4(v.get<std::string>());
}

// The name of the host interface that has `local_ip`, from one fresh interface list.
std::string interface_name_for(const std::string& local_ip) {
  for (const auto& item : interfaces(print_lines)) {
    if (item["ip"] == local_ip) return item["name"].get<std::string>();
  }
  throw InvalidInput("Choose an available network interface.");
}

}  // namespace

std::shared_ptr<ControllerService> ControllerService::create(bool demo, DeviceFactory device_factory) {
  std::shared_ptr<ControllerService> service(new ControllerService(demo, std::move(device_factory)));
  // The worker is a daemon: it owns a reference, so nothing it touches dies under it. Its
  // stack is fixed here, not left to the platform's default for threads.
  start_detached_thread([service] { service->_worker(); }, WORKER_STACK);
  return service;
}

ControllerService::ControllerService(bool demo, DeviceFactory device_factory)
    : demo_(demo), device_factory_(std::move(device_factory)), state_(initial_state(demo, wall_now())) {}

ControllerService::~ControllerService() = default;

Json ControllerService::snapshot() const {
  Json copy;
  {
    std::lock_guard guard(lock_);
    copy = state_;
  }
  return with_age(std::move(copy), wall_now());
}

bool ControllerService::connected() const {
  std::lock_guard guard(lock_);
  return state_["connected"].get<bool>();
}

Json ControllerService::stored_snapshot() const {
  std::lock_guard guard(lock_);
  return state_["snapshot"];
}

std::shared_ptr<MeteredDevice> ControllerService::current_device() const {
  std::lock_guard guard(lock_);
  return device_;
}

Json ControllerService::meters() const {
  bool is_connected = false;
  std::shared_ptr<MeteredDevice> device;
  {
    std::lock_guard guard(lock_);
    is_connected = state_["connected"].get<bool>();
    device = device_;
  }
  if (is_connected && demo_) return demo_meter_report(mono_now());
  if (is_connected && device) return _device_meters(device);
  return offline_meter_report(demo_);
}

std::future<bool> ControllerService::submit(const std::string& action, Json data) {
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
  {
    std::lock_guard guard(lock_);
    if (!state_["busy"].is_null()) throw Failure("Another operation is in progress. Please wait.");
    state_["busy"] = action;
    state_["error"] = nullptr;
  }
  auto job = std::make_shared<Job>();
  job->action = *known;
  job->data = std::move(data);
  auto future = job->promise.get_future();
  {
    std::lock_guard guard(jobs_lock_);
    jobs_.push_back(std::move(job));
  }
  jobs_ready_.notify_one();
  return future;
}

void ControllerService::close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard guard(jobs_lock_);
    stop_ = true;
  }
  jobs_ready_.notify_all();
  {
    std::unique_lock guard(worker_done_lock_);
    worker_done_cv_.wait_for(guard, CLOSE_WAIT, [this] { return worker_done_; });
  }
  if (auto device = current_device()) _device_disconnect(device);
}

void ControllerService::_update(std::initializer_list<std::pair<const char*, Json>> members) {
  std::lock_guard guard(lock_);
  for (const auto& [name, value] : members) state_[name] = value;
}

void ControllerService::_event(const std::string& text, const std::string& kind) {
  const double now = wall_now();
  std::lock_guard guard(lock_);
  add_event(state_["events"], text, kind, now);
}

void ControllerService::_execute(Action action, const Json& data) {
  switch (action) {
    case Action::connect:
      return _connect(data);
    case Action::disconnect:
      return _disconnect();
    case Action::refresh:
      return _refresh();
    case Action::discover:
      return _discover(data);
    case Action::set:
      return _set(data);
  }
}

void ControllerService::_connect(const Json& data) {
  if (demo_) {
    _update({{"connected", true}, {"updated_at", wall_now()}});
    return;
  }
  const std::string local_ip = address_member(data, "local_ip");
  const std::string device_ip = address_member(data, "device_ip");
  _device_connect(local_ip, device_ip, interface_name_for(local_ip));
  _event(connected_event(device_ip), "success");
}

void ControllerService::_disconnect() {
  if (auto device = current_device()) _device_disconnect(device);
  _update({{"connected", false}});
  _event(DISCONNECTED_EVENT, "info");
}

void ControllerService::_discover(const Json& data) {
  const std::string local_ip = address_member(data, "local_ip");
  const std::string name = interface_name_for(local_ip);
  if (demo_) {
    _update({{"candidates", Json::array({DEMO_CANDIDATE})}});
    return;
  }
  std::vector<std::string> found = _device_discover(local_ip, name);
  _update({{"candidates", Json(found)}});
  _event(discovery_event(found.size()), "info");
}

void ControllerService::_set(const Json& data) {
  if (!connected()) throw NetworkError("Connect to a device before changing parameters.");
  const Change change = validate_change(data);
  if (demo_) {
    _update({{"snapshot", changed_snapshot(stored_snapshot(), change)}, {"updated_at", wall_now()}});
  } else {
    _device_apply(change);
    _refresh();
  }
  _event(change_event(change, demo_), "success");
}

}  // namespace lumivane
