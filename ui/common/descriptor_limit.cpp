#include "ui/common/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

#ifdef __APPLE__
#include <sys/syslimits.h>
#endif

namespace lumivane {
namespace {

// Beyond this the count is plenty, and a value that does not fit a size is not needed.
constexpr rlim_t PLENTY = 1 << 20;

}  // namespace

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, PLENTY));
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  rlim_t wanted = std::min<rlim_t>(limit.rlim_max, PLENTY);
#ifdef __APPLE__
  // macOS refuses a soft limit above OPEN_MAX even when the hard limit is unlimited.
  wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
  if (wanted > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, PLENTY));
}

}  // namespace lumivane
