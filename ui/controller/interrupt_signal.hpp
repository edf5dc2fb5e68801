#pragma once
// Ctrl+C for the console. SIGINT keeps its inherited action (normally: end the process)
// except inside an InterruptScope, where a handler only records it: a flag, and a byte on
// a self-pipe so that a poll() on terminal input wakes up.

#include <signal.h>

namespace lumivane {

class InterruptScope {
 public:
  // Forgets any earlier interrupt. Where SIGINT is ignored it stays ignored.
  InterruptScope();
  // Puts the previous action back; an interrupt recorded meanwhile stays pending.
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// True once SIGINT was caught since the last clear_interrupt().
bool interrupt_pending() noexcept;
// Becomes readable when SIGINT is caught.
int interrupt_wake_fd();
void clear_interrupt();
// Ends the process by SIGINT with the default action, as an uncaught Ctrl+C would.
[[noreturn]] void end_by_interrupt();

}  // namespace lumivane
