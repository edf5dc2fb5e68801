/*
 * Counts failures per source in fixed windows: failed() opens or adds to a window, blocked() only
 * reads.
 */
#include "ui/lan/pair_attempts.hpp"

#include <iterator>

namespace lumivane {

bool PairAttempts::blocked(const std::string& source, Clock::time_point now) const {
  const auto it = windows_.find(source);
  return it != windows_.end() && now < it->second.start + WINDOW && it->second.failures >= LIMIT;
}

void PairAttempts::failed(const std::string& source, Clock::time_point now) {
  // Many addresses must not grow the table without end.
  std::erase_if(windows_, [now](const auto& entry) { return now >= entry.second.start + WINDOW; });
  Window& window = windows_[source];
  // Only the first failure sets the start, so later ones do not extend the window.
  if (window.failures == 0) window.start = now;
  ++window.failures;
}

}  // namespace lumivane
