#pragma once
// Failed pairing attempts per source address: after LIMIT failures within one WINDOW, that
// address is refused for the rest of the window. Not thread-safe; the caller locks.

#include <chrono>
#include <map>
#include <string>

namespace lumivane {

class PairAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int LIMIT = 5;
  static constexpr std::chrono::seconds WINDOW{60};

  bool blocked(const std::string& source, Clock::time_point now) const;
  void failed(const std::string& source, Clock::time_point now);

  // Addresses with a window still running; old ones are forgotten as new failures come.
  std::size_t tracked() const { return windows_.size(); }

 private:
  struct Window {
    Clock::time_point start;
    int failures = 0;
  };
  std::map<std::string, Window> windows_;
};

}  // namespace lumivane
