#include "ui/backend/controller_service.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ui/common/clock.hpp"
#include "ui/common/detached_thread.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/text.hpp"
#include "ui/controller/network_interfaces.hpp"

namespace lumivane {
namespace {

constexpr const char* ACTIONS[] = {"connect", "disconnect", "refresh", "discover", "set"};
constexpr const char* DEMO_CANDIDATE = "169.254.217.249";
constexpr std::size_t WORKER_STACK = 4 * 1024 * 1024;

Json input_record(int channel, int gain, bool pad, bool phantom, bool hpf, int mode) {
  Json r = Json::object();
  r["channel"] = channel;
  r["gain"] = gain;
  r["pad"] = pad;
  r["phantom"] = phantom;
  r["hpf"] = hpf;
  r["mode"] = mode;
  return r;
}

Json output_record(int channel, int level, bool mute) {
  Json r = Json::object();
  r["channel"] = channel;
  r["level"] = level;
  r["mute"] = mute;
  return r;
}

// A JSON integer as a bounded value: huge literals land outside every range checked here.
std::optional<long long> integer_value(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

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

std::optional<std::string> interface_name_for(const std::string& local_ip) {
  for (const auto& item : interfaces()) {
    if (item["ip"] == local_ip) return item["name"].get<std::string>();
  }
  return std::nullopt;
}

std::string level_display(long long raw) {
  long long twice = raw - 255;
  if (twice % 2 == 0) return fmt::format("{}", twice / 2);
  return fmt::format("{}{}.5", twice < 0 ? "-" : "", std::llabs(twice) / 2);
}

std::string value_display(const Change& c) {
  if (c.value.is_boolean()) return c.value.get<bool>() ? "On" : "Off";
  long long v = *integer_value(c.value);
  if (c.field == "gain") return fmt::format("{} dB", v);
  if (c.field == "mode") return v == 0 ? "Mic" : "Line";
  return level_display(v) + " dB";
}

std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Json ControllerService::demo_snapshot() {
  Json snap = Json::object();
  snap["inputs"] = Json::array({input_record(1, 24, false, true, true, 0), input_record(2, 18, false, false, true, 0)});
  snap["outputs"] = Json::array({output_record(1, 252, false), output_record(2, 252, false)});
  snap["input_link"] = false;
  snap["output_link"] = true;
  return snap;
}

std::shared_ptr<ControllerService> ControllerService::create(bool demo, DeviceFactory device_factory) {
  std::shared_ptr<ControllerService> service(new ControllerService(demo, std::move(device_factory)));
  // The worker is a daemon: it owns a reference, so nothing it touches dies under it. Its
  // stack is fixed here, not left to the platform's default for threads.
  start_detached_thread([service] { service->_worker(); }, WORKER_STACK);
  return service;
}

ControllerService::ControllerService(bool demo, DeviceFactory device_factory)
    : demo_(demo), device_factory_(std::move(device_factory)) {
  state_ = Json::object();
  state_["connected"] = demo;
  state_["demo"] = demo;
  state_["busy"] = nullptr;
  state_["error"] = nullptr;
  state_["local_ip"] = demo ? Json("169.254.105.31") : Json();
  state_["device_ip"] = demo ? Json(DEMO_CANDIDATE) : Json();
  state_["interface"] = demo ? Json("Demo interface") : Json();
  state_["snapshot"] = demo ? demo_snapshot() : Json();
  state_["updated_at"] = demo ? Json(wall_now()) : Json();
  state_["events"] = Json::array();
  state_["candidates"] = Json::array();
}

ControllerService::~ControllerService() = default;

Json ControllerService::snapshot() const {
  Json copy;
  {
    std::lock_guard guard(lock_);
    copy = state_;
  }
  const Json& updated = copy["updated_at"];
  if (updated.is_number() && updated.get<double>() != 0.0) {
    copy["age_seconds"] = wall_now() - updated.get<double>();
  } else {
    copy["age_seconds"] = nullptr;
  }
  return copy;
}

bool ControllerService::connected() const {
  std::lock_guard guard(lock_);
  return state_["connected"].get<bool>();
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
  if (is_connected && demo_) {
    double t = mono_now();
    Json report = Json::object();
    report["valid"] = true;
    report["demo"] = true;
    report["status"] = "demo";
    report["sequence"] = static_cast<long long>(t * 10);
    Json levels = Json::array();
    for (int i = 0; i < 4; ++i) {
      double level = -28.0 + 19.0 * std::sin(2.0 * t + i);
      levels.push_back(std::nearbyint(2.0 * level) / 2.0);  // ties to even
    }
    report["levels"] = std::move(levels);
    return report;
  }
  if (is_connected && device) return _device_meters(device);
  Json report = Json::object();
  report["valid"] = false;
  report["demo"] = demo_;
  report["status"] = "offline";
  report["levels"] = nullptr;
  report["sequence"] = 0;
  return report;
}

std::future<bool> ControllerService::submit(const std::string& action, Json data) {
  bool known = false;
  for (const char* a : ACTIONS) known = known || action == a;
  if (!known) throw InvalidInput("Unknown action.");
  {
    std::lock_guard guard(lock_);
    if (!state_["busy"].is_null()) throw Failure("Another operation is in progress. Please wait.");
    state_["busy"] = action;
    state_["error"] = nullptr;
  }
  auto job = std::make_shared<Job>();
  job->action = action;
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
  stop_ = true;
  jobs_ready_.notify_all();
  {
    std::unique_lock guard(worker_done_lock_);
    worker_done_cv_.wait_for(guard, std::chrono::duration<double>(CLOSE_WAIT), [this] { return worker_done_; });
  }
  if (auto device = current_device()) _device_disconnect(device);
}

void ControllerService::_update(std::initializer_list<std::pair<const char*, Json>> members) {
  std::lock_guard guard(lock_);
  for (const auto& [name, value] : members) state_[name] = value;
}

void ControllerService::_event(const std::string& text, const std::string& kind) {
  Json entry = Json::object();
  entry["time"] = wall_now();
  entry["text"] = text;
  entry["kind"] = kind;
  std::lock_guard guard(lock_);
  Json& events = state_["events"];
  events.insert(events.begin(), std::move(entry));
  while (events.size() > MAX_EVENTS) events.erase(events.end() - 1);
}

void ControllerService::_worker() {
  double next_poll = mono_now() + POLL_INTERVAL;
  while (!stop_) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock guard(jobs_lock_);
      jobs_ready_.wait_for(guard, std::chrono::duration<double>(JOB_WAIT),
                           [this] { return !jobs_.empty() || stop_; });
      if (stop_) break;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (job) {
      std::exception_ptr failure;
      try {
        _execute(job->action, job->data);
      } catch (const std::exception& e) {
        failure = std::current_exception();
        const std::string message = message_of(e);
        _update({{"error", message}});
        _event(message, "error");
        // Before any connection there is nothing lost and no confirmed value to show.
        if (!demo_ && connection_made_ && (job->action == "set" || job->action == "refresh")) {
          if (job->action == "set") {
            try {
              _refresh();
              _update({{"error", message}});
            } catch (const std::exception&) {
              _lost_connection(message);
            }
          } else {
            _lost_connection(message);
          }
        }
      }
      _update({{"busy", nullptr}});
      next_poll = mono_now() + POLL_INTERVAL;
      if (failure) {
        job->promise.set_exception(failure);
      } else {
        job->promise.set_value(true);
      }
      continue;
    }
    if (connected() && mono_now() >= next_poll) {
      try {
        _refresh();
      } catch (const std::exception& e) {
        _lost_connection(message_of(e));
      }
      next_poll = mono_now() + POLL_INTERVAL;
    }
  }
  {
    std::lock_guard guard(worker_done_lock_);
    worker_done_ = true;
  }
  worker_done_cv_.notify_all();
}

void ControllerService::_execute(const std::string& action, const Json& data) {
  if (action == "connect") {
    _connect(data);
  } else if (action == "disconnect") {
    _disconnect();
  } else if (action == "refresh") {
    _refresh();
  } else if (action == "discover") {
    _discover(data);
  } else if (action == "set") {
    _set(data);
  } else {
    throw InvalidInput("Unknown action.");
  }
}

void ControllerService::_refresh() {
  if (demo_) {
    if (connected()) _update({{"updated_at", wall_now()}});
    return;
  }
  auto device = current_device();
  if (!device || !_device_running(device)) {
    throw NetworkError("The device connection was lost. Reconnect to continue.");
  }
  Json snap = _device_read_snapshot();
  _update({{"snapshot", std::move(snap)}, {"updated_at", wall_now()}, {"connected", true}, {"error", nullptr}});
}

void ControllerService::_lost_connection(const std::string& message) {
  if (auto device = current_device()) _device_disconnect(device);
  _update({{"connected", false}, {"error", message}});
  _event("Connection lost. Displaying the last confirmed values.", "error");
}

void ControllerService::_connect(const Json& data) {
  if (demo_) {
    _update({{"connected", true}, {"updated_at", wall_now()}});
    return;
  }
  const std::string local_ip = address_member(data, "local_ip");
  const std::string device_ip = address_member(data, "device_ip");
  auto name = interface_name_for(local_ip);
  if (!name) throw InvalidInput("Choose an available network interface.");
  _device_connect(local_ip, device_ip, *name);
  _event("Connected to " + device_ip + ". Parameters read from device.", "success");
}

void ControllerService::_disconnect() {
  if (auto device = current_device()) _device_disconnect(device);
  _update({{"connected", false}});
  _event("Disconnected. Last confirmed values retained.", "info");
}

void ControllerService::_discover(const Json& data) {
  const std::string local_ip = address_member(data, "local_ip");
  if (!interface_name_for(local_ip)) throw InvalidInput("Choose an available network interface.");
  if (demo_) {
    _update({{"candidates", Json::array({DEMO_CANDIDATE})}});
    return;
  }
  auto name = interface_name_for(local_ip);
  if (!name) throw InvalidInput("Choose an available network interface.");
  std::vector<std::string> found = _device_discover(local_ip, *name);
  _update({{"candidates", Json(found)}});
  _event(fmt::format("Discovery found {} control endpoint(s).", found.size()), "info");
}

Change ControllerService::validate_change(const Json& data) {
  static const char* const INPUT_FIELDS[] = {"gain", "phantom", "hpf", "pad", "mode", "link"};
  static const char* const OUTPUT_FIELDS[] = {"level", "mute", "link"};
  const Json& group = member(data, "group");
  const Json& field = member(data, "field");
  bool supported = false;
  if (group.is_string() && field.is_string()) {
    const auto& g = group.get_ref<const std::string&>();
    const auto& f = field.get_ref<const std::string&>();
    if (g == "input") {
      for (const char* name : INPUT_FIELDS) supported = supported || f == name;
    } else if (g == "output") {
      for (const char* name : OUTPUT_FIELDS) supported = supported || f == name;
    }
  }
  if (!supported) throw InvalidInput("Unsupported control.");

  Change change;
  change.group = group.get<std::string>();
  change.field = field.get<std::string>();
  if (change.field != "link") {
    auto channel = integer_value(member(data, "channel"));
    if (!channel || (*channel != 1 && *channel != 2)) throw InvalidInput("Channel must be 1 or 2.");
    change.channel = static_cast<int>(*channel);
  }
  const Json& value = member(data, "value");
  const std::string& f = change.field;
  if (f == "gain" || f == "level" || f == "mode") {
    auto v = integer_value(value);
    if (!v) throw InvalidInput("This control expects an integer.");
    if (f == "gain" && (*v < 0 || *v > 66 || *v % 3 != 0)) throw InvalidInput("Gain must be 0–66 dB in 3 dB steps.");
    if (f == "level" && (*v < 0 || *v > 255)) throw InvalidInput("Output raw level must be 0–255.");
    if (f == "mode" && *v != 0 && *v != 1) throw InvalidInput("Mode must be 0 or 1.");
    change.value = *v;
  } else {
    if (!value.is_boolean()) throw InvalidInput("This control expects on or off.");
    change.value = value.get<bool>();
  }
  return change;
}

void ControllerService::_set(const Json& data) {
  if (!connected()) throw NetworkError("Connect to a device before changing parameters.");
  const Change change = validate_change(data);
  const std::string records = change.group == "input" ? "inputs" : "outputs";
  const std::string link = change.group == "input" ? "input_link" : "output_link";

  if (demo_) {
    Json snap;
    {
      std::lock_guard guard(lock_);
      snap = state_["snapshot"];
    }
    if (change.field == "pad") {
      bool linked = snap["input_link"].get<bool>();
      for (int ch = 1; ch <= 2; ++ch) {
        if ((linked || ch == change.channel) && snap["inputs"][ch - 1]["mode"] != 1) {
          throw InvalidInput("PAD is available only in Line mode.");
        }
      }
    }
    if (change.field == "link") {
      snap[link] = change.value;
      if (change.value.get<bool>()) {
        Json copy = snap[records][0];
        copy["channel"] = 2;
        snap[records][1] = std::move(copy);
      }
    } else {
      snap[records][change.channel - 1][change.field] = change.value;
      if (snap[link].get<bool>()) snap[records][2 - change.channel][change.field] = change.value;
    }
    _update({{"snapshot", std::move(snap)}, {"updated_at", wall_now()}});
  } else {
    _device_apply(change);
    _refresh();
  }

  std::string label = capitalised(change.group);
  label += change.field == "link" ? " link" : fmt::format(" {} \u00b7 {}", change.channel, change.field);
  _event(label + " \u2192 " + value_display(change) + (demo_ ? " \u00b7 demo" : " \u00b7 confirmed"), "success");
}

}  // namespace lumivane
