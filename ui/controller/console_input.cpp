#include "ui/controller/console_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "ui/common/output_lines.hpp"
#include "ui/common/signal_pipe.hpp"

namespace lumivane {

namespace {

// Large enough that a pasted or piped long line takes few reads.
constexpr std::size_t READ_CHUNK = 64 * 1024;

}  // namespace

InputLine TerminalInput::read_line(std::string_view prompt) {
  print_text(prompt);
  for (;;) {
    if (SignalPipe::pending()) return {InputLine::Kind::interrupted, {}};
    if (const auto end = pending_.find('\n', scanned_); end != std::string::npos) {
      InputLine line{InputLine::Kind::line, pending_.substr(start_, end - start_)};
      start_ = scanned_ = end + 1;
      return line;
    }
    scanned_ = pending_.size();
    if (ended_) {
      // A last line without its line end still counts; after it, the end of input.
      if (start_ == pending_.size()) return {InputLine::Kind::end_of_input, {}};
      InputLine line{InputLine::Kind::line, pending_.substr(start_)};
      start_ = scanned_ = pending_.size();
      return line;
    }
    pollfd waits[2] = {{fd_, POLLIN, 0}, {SignalPipe::fd(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (waits[1].revents & POLLIN) {
      if (SignalPipe::pending()) return {InputLine::Kind::interrupted, {}};
      SignalPipe::drain();  // a stale wake-up: nothing is pending any more
      continue;
    }
    if (waits[0].revents == 0) continue;
    // Only the part of a line not yet handed out is kept; it holds no line end.
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    const std::size_t size = pending_.size();
    pending_.resize(size + READ_CHUNK);
    const ssize_t n = ::read(fd_, pending_.data() + size, READ_CHUNK);
    const int read_errno = errno;
    pending_.resize(size + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0) {
      if (read_errno == EINTR || read_errno == EAGAIN) continue;
      // A terminal that has gone away reads as the end of input.
      ended_ = true;
      continue;
    }
    if (n == 0) ended_ = true;
  }
}

}  // namespace lumivane
