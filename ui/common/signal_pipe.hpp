#pragma once
// Signals handled on an ordinary thread: the handler only records that a signal came and
// writes one byte to a self-pipe that a poll() can watch. The process has one such pipe,
// shared by every SignalPipe.

#include <signal.h>

#include <initializer_list>
#include <vector>

namespace lumivane {

// How long a SignalPipe catches its signals.
enum class SignalScope {
  // Until the process ends: a signal that comes while the process ends changes nothing.
  process,
  // While the SignalPipe lives; then the previous actions come back. A signal that the
  // process was started with ignored stays ignored.
  block,
};

class SignalPipe {
 public:
  // Forgets the signals caught before, then installs the handler. Fails with NetworkError.
  SignalPipe(std::initializer_list<int> signals, SignalScope scope);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Readable once a caught signal has arrived.
  static int fd();
  // True once a caught signal has arrived since the last drain().
  static bool pending() noexcept;
  // Forgets the signals that have arrived and empties the pipe.
  static void drain();

 private:
  struct Previous {
    int signal;
    struct sigaction action;
  };
  std::vector<Previous> previous_;  // what a block-scoped pipe puts back
};

// Ends the process by `sig` with its default action, as an uncaught signal would.
[[noreturn]] void end_by_signal(int sig);

}  // namespace lumivane
