#pragma once
// The single owner of the device for the web front ends: the state record the page polls,
// a one-job-at-a-time worker that also re-reads the device every 1.5 s, the meter report
// and a short event log. The mode (demo or device) is fixed at creation.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ui/common/json.hpp"

namespace lumivane {

class MeteredDevice;

// Makes a device object, not yet connected, from (local address, device address).
using DeviceFactory =
    std::function<std::shared_ptr<MeteredDevice>(const std::string& local_ip, const std::string& device_ip)>;

// The default factory: a MeteredDevice.
DeviceFactory metered_device_factory();

// One validated "set" request.
struct Change {
  std::string group;  // "input" or "output"
  std::string field;
  int channel = 0;  // 1 or 2; 0 for a link
  Json value;       // boolean or integer
};

class ControllerService : public std::enable_shared_from_this<ControllerService> {
 public:
  static constexpr double POLL_INTERVAL = 1.5;
  static constexpr double JOB_WAIT = 0.1;
  static constexpr double CLOSE_WAIT = 6.0;
  static constexpr std::size_t MAX_EVENTS = 30;

  // Builds the state record and starts the worker thread before it returns.
  static std::shared_ptr<ControllerService> create(bool demo = false,
                                                   DeviceFactory device_factory = metered_device_factory());
  ~ControllerService();
  ControllerService(const ControllerService&) = delete;
  ControllerService& operator=(const ControllerService&) = delete;

  bool demo() const { return demo_; }

  // A deep copy of the state record with "age_seconds" added.
  Json snapshot() const;

  // The meter report; never waits behind a job or on device traffic.
  Json meters() const;

  // Accepts a job and returns its future, or fails at once (InvalidInput "Unknown action.",
  // Failure "Another operation is in progress. Please wait.").
  std::future<bool> submit(const std::string& action, Json data);

  // Stops the worker (waiting at most 6 s) and disconnects the device. Called once.
  void close();

  static Change validate_change(const Json& data);

  // The demo snapshot the demo device starts from.
  static Json demo_snapshot();

 private:
  struct Job {
    std::string action;
    Json data;
    std::promise<bool> promise;
  };

  ControllerService(bool demo, DeviceFactory device_factory);

  void _worker();
  void _execute(const std::string& action, const Json& data);
  void _update(std::initializer_list<std::pair<const char*, Json>> members);
  void _event(const std::string& text, const std::string& kind = "info");
  void _refresh();
  void _lost_connection(const std::string& message);

  void _connect(const Json& data);
  void _disconnect();
  void _discover(const Json& data);
  void _set(const Json& data);

  // Device-mode pieces, kept with the device code.
  void _device_connect(const std::string& local_ip, const std::string& device_ip,
                       const std::string& interface_name);
  Json _device_read_snapshot();
  void _device_apply(const Change& change);
  std::vector<std::string> _device_discover(const std::string& local_ip, const std::string& interface_name);
  static Json _device_meters(const std::shared_ptr<MeteredDevice>& device);
  static bool _device_running(const std::shared_ptr<MeteredDevice>& device);
  static void _device_disconnect(const std::shared_ptr<MeteredDevice>& device);

  bool connected() const;
  std::shared_ptr<MeteredDevice> current_device() const;

  const bool demo_;
  const DeviceFactory device_factory_;

  mutable std::mutex lock_;  // guards state_ and device_
  Json state_;
  std::shared_ptr<MeteredDevice> device_;
  bool connection_made_ = false;  // a device connection has been open once; worker only

  std::mutex jobs_lock_;
  std::condition_variable jobs_ready_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::atomic<bool> stop_{false};

  std::mutex worker_done_lock_;
  std::condition_variable worker_done_cv_;
  bool worker_done_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace lumivane
