#include "ui/common/signal_pipe.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "ui/common/descriptors.hpp"

namespace lumivane {
namespace {

// Never closed: a signal may still arrive while the process ends.
int write_end = -1;

extern "C" void on_signal(int) {
  const int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(write_end, &byte, 1);
  errno = saved;
}

}  // namespace

SignalPipe::SignalPipe(std::initializer_list<int> signals) {
  Pipe pipe = open_pipe(Blocking::no);
  read_ = std::move(pipe.read_end);
  write_end = pipe.write_end.release();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : signals) ::sigaction(sig, &action, nullptr);
}

void SignalPipe::drain() const {
  char buf[64];
  while (::read(read_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace lumivane
