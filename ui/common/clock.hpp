#pragma once
// Wall-clock seconds for times shown to the page; monotonic seconds for deadlines and ages.

#include <chrono>

namespace lumivane {

inline double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline double mono_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace lumivane
