#pragma once
// When a socket says an address's cached interface index is gone (an adapter plugged into
// another port keeps its address but not its index), the address is looked up once more, at
// most once per INTERVAL, so that a sweep's thousands of probes still list the interfaces
// once. Not thread-safe; the caller locks.

#include <chrono>
#include <map>
#include <string>

namespace lumivane {

class IndexRefreshLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds INTERVAL{5};

  // True, and remembered, when local_ip was not looked up again within the last INTERVAL.
  bool take(const std::string& local_ip, Clock::time_point now);

  // Addresses looked up again within the last INTERVAL; old ones are forgotten as new come.
  std::size_t tracked() const { return last_.size(); }

 private:
  std::map<std::string, Clock::time_point> last_;
};

// True for the errors with which the interface option or the bind says the index is stale:
// ENXIO, ENODEV, EADDRNOTAVAIL.
bool stale_index_error(int err);

}  // namespace lumivane
