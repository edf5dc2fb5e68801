#include "ui/controller/console_input.hpp"

#include "ui/common/output_lines.hpp"
#include "ui/common/signal_pipe.hpp"
#include "ui/common/socket_io.hpp"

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
    // Only the part of a line not yet handed out is kept; it holds no line end.
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    const std::size_t size = pending_.size();
    pending_.resize(size + READ_CHUNK);
    const ReadResult got = read_some(fd_, pending_.data() + size, READ_CHUNK, NO_DEADLINE, SignalPipe::fd());
    pending_.resize(size + got.count);
    if (got.woken) {
      if (SignalPipe::pending()) return {InputLine::Kind::interrupted, {}};
      SignalPipe::drain();  // a stale wake-up: nothing is pending any more
      continue;
    }
    if (got.error || got.count == 0) {
      // A terminal that has gone away reads as the end of input.
      ended_ = true;
      continue;
    }
  }
}

}  // namespace lumivane
