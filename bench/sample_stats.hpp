#pragma once
// Figures of a run's samples, shared by the benchmarks that time round trips themselves.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace lumivane::bench {

// The p-th fraction of `v` (0.5 the median), 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace lumivane::bench
