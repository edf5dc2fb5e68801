#pragma once
// A program run on a pseudo-terminal as a user would run it in a terminal window: its
// standard input and output are the terminal, Ctrl+C and Ctrl+D typed there reach it
// through the line discipline. Echo and output post-processing are off, so the screen
// holds exactly what the program wrote. Standard error goes to a pipe of its own.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/common/fd.hpp"

namespace lumivane::testing {

class PtyProcess {
 public:
  explicit PtyProcess(const std::vector<std::string>& argv);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  int pid() const { return pid_; }

  // Types text at the terminal ("\x03" is Ctrl+C, "\x04" Ctrl+D).
  void type(const std::string& text);

  // Everything written to the terminal so far.
  std::string screen() const;
  // Waits until the screen, from `from` on, contains `needle`; false on time-out.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from = 0) const;
  // Waits until the screen ends with `prompt` after position `from`; false on time-out.
  bool wait_for_prompt(const std::string& prompt, std::chrono::milliseconds timeout, std::size_t from) const;

  // Exit status, or 128 + signal number when a signal ended it; nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Whether a signal ended it (after wait() returned a status).
  bool killed_by_signal() const { return signalled_; }
  std::string error_output();

 private:
  void read_screen();

  int pid_ = -1;
  std::optional<int> status_;
  bool signalled_ = false;
  FileDescriptor master_;
  FileDescriptor stderr_;
  std::string stderr_text_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string screen_;
  bool stopping_ = false;
  bool drained_ = false;  // the terminal has reported that no process holds it
  std::thread reader_;
};

}  // namespace lumivane::testing
