#pragma once
// Bounded waiting for a condition that has no signal of its own to wait on.

#include <chrono>
#include <thread>

namespace lumivane::testing {

// Checks `condition` every `period` until it holds (true) or `timeout` has run out (false),
// so a test that waits for an end state fails fast instead of hanging.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds period = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

}  // namespace lumivane::testing
