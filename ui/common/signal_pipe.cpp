#include "ui/common/signal_pipe.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "ui/common/descriptors.hpp"

namespace lumivane {
namespace {

std::atomic<bool> caught{false};
std::atomic<int> wake_write_fd{-1};

// Made before any handler can run; never closed, since a signal may still arrive while the
// process ends.
Pipe& wake_pipe() {
  static Pipe pipe = [] {
    Pipe made = open_pipe(Blocking::no);
    wake_write_fd = made.write_end.get();
    return made;
  }();
  return pipe;
}

extern "C" void on_signal(int) {
  const int saved_errno = errno;
  caught.store(true);
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing else can be done here.
  [[maybe_unused]] const ssize_t written = ::write(wake_write_fd.load(), &byte, 1);
  errno = saved_errno;
}

}  // namespace

SignalPipe::SignalPipe(std::initializer_list<int> signals, SignalScope scope) {
  wake_pipe();
  drain();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : signals) {
    if (scope == SignalScope::process) {
      ::sigaction(sig, &action, nullptr);
      continue;
    }
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &action, &current) == 0) previous_.push_back({sig, current});
  }
}

SignalPipe::~SignalPipe() {
  for (const Previous& previous : previous_) ::sigaction(previous.signal, &previous.action, nullptr);
}

int SignalPipe::fd() { return wake_pipe().read_end.get(); }

bool SignalPipe::pending() noexcept { return caught.load(); }

void SignalPipe::drain() {
  // Flag first: a signal that lands while the pipe is emptied keeps its flag.
  caught.store(false);
  char buffer[64];
  while (::read(fd(), buffer, sizeof buffer) > 0) {
  }
}

void end_by_signal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Only reached when the signal cannot end the process: the shell's status for it.
  std::_Exit(128 + sig);
}

}  // namespace lumivane
