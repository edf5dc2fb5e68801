#pragma once
// A program started as a child for process-level tests: standard input, output and error
// on pipes, bounded waits, and the child killed and reaped if a test leaves it running.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ui/common/fd.hpp"

namespace lumivane::testing {

class ChildProcess {
 public:
  // argv[0] is a path; `env` entries "NAME=value" are added to (or replace in) the environment.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }
  void write_stdin(const std::string& text);
  void close_stdin() { stdin_.reset(); }
  void signal(int sig);

  // Waits for the exit status (128 + signal when killed); nothing when `timeout` ran out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

  // Reads what the child has written so far (non-blocking), accumulating.
  const std::string& out();
  const std::string& err();
  // Waits until standard output contains `needle`; false on time-out.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  void drain();
  int pid_ = -1;
  std::optional<int> status_;
  FileDescriptor stdin_, stdout_, stderr_;
  std::string out_, err_;
};

// Path of a built program (LUMIVANE_BUILD_DIR/name).
std::string build_path(const std::string& name);
std::string source_path(const std::string& relative);

}  // namespace lumivane::testing
