#include "ui/controller/index_refresh_limit.hpp"

#include <cerrno>
#include <iterator>

namespace lumivane {

bool IndexRefreshLimit::take(const std::string& local_ip, Clock::time_point now) {
  // Many addresses must not grow the table without end.
  std::erase_if(last_, [now](const auto& entry) { return now >= entry.second + INTERVAL; });
  return last_.emplace(local_ip, now).second;
}

bool stale_index_error(int err) {
  return err == ENXIO || err == ENODEV || err == EADDRNOTAVAIL;
}

}  // namespace lumivane
