#pragma once
// Turns SIGTERM/SIGINT into a readable descriptor, so that the work a signal asks for runs
// on an ordinary thread: the handler only writes one byte to a pipe.

#include <initializer_list>

#include "ui/common/fd.hpp"

namespace lumivane {

class SignalPipe {
 public:
  // Installs the handler for each signal; one pipe per process. Fails with NetworkError.
  explicit SignalPipe(std::initializer_list<int> signals);
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Readable once a signal has arrived.
  int fd() const { return read_.get(); }
  // Empties the pipe after a wake-up.
  void drain() const;

 private:
  FileDescriptor read_;
};

}  // namespace lumivane
