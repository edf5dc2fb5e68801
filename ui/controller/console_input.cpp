#include "ui/controller/console_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ui/common/output_lines.hpp"
#include "ui/controller/interrupt_signal.hpp"

namespace lumivane {

InputLine TerminalInput::read_line(std::string_view prompt) {
  print_text(prompt);
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      InputLine line{InputLine::Kind::line, pending_.substr(0, end)};
      pending_.erase(0, end + 1);
      return line;
    }
    if (ended_) {
      // A last line without its line end still counts; after it, the end of input.
      if (pending_.empty()) return {InputLine::Kind::end_of_input, {}};
      return {InputLine::Kind::line, std::exchange(pending_, {})};
    }
    if (interrupt_pending()) return {InputLine::Kind::interrupted, {}};
    pollfd waits[2] = {{fd_, POLLIN, 0}, {interrupt_wake_fd(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (waits[1].revents & POLLIN) {
      if (interrupt_pending()) return {InputLine::Kind::interrupted, {}};
      clear_interrupt();  // a stale wake-up: nothing is pending any more
      continue;
    }
    if (waits[0].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A terminal that has gone away reads as the end of input.
      ended_ = true;
      continue;
    }
    if (n == 0) {
      ended_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace lumivane
