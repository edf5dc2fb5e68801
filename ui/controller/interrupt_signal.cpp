#include "ui/controller/interrupt_signal.hpp"

#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "ui/common/descriptors.hpp"

namespace lumivane {

namespace {

std::atomic<bool> pending{false};
std::atomic<int> wake_write_fd{-1};

// Made before any handler can run; lives until the process ends.
Pipe& wake_pipe() {
  static Pipe pipe = [] {
    Pipe made = open_pipe(Blocking::no);
    wake_write_fd = made.write_end.get();
    return made;
  }();
  return pipe;
}

extern "C" void record_interrupt(int) {
  const int saved_errno = errno;
  pending.store(true);
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing else can be done here.
  [[maybe_unused]] const ssize_t written = ::write(wake_write_fd.load(), &byte, 1);
  errno = saved_errno;
}

}  // namespace

InterruptScope::InterruptScope() {
  wake_pipe();
  clear_interrupt();
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = record_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls return with EINTR
  installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
}

InterruptScope::~InterruptScope() {
  if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
}

bool interrupt_pending() noexcept {
  return pending.load();
}

int interrupt_wake_fd() {
  return wake_pipe().read_end.get();
}

void clear_interrupt() {
  // Flag first: an interrupt that lands while the pipe is drained keeps its flag.
  pending.store(false);
  const int fd = wake_pipe().read_end.get();
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void end_by_interrupt() {
  std::signal(SIGINT, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGINT);
  // Only reached when SIGINT cannot end the process: the shell's status for it.
  std::_Exit(130);
}

}  // namespace lumivane
