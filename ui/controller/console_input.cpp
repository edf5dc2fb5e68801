#include "ui/controller/console_input.hpp"

#include <utility>

#include "ui/common/output_lines.hpp"
#include "ui/common/socket_io.hpp"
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
    char buffer[4096];
    const ReadResult got = read_some(fd_, buffer, sizeof buffer, NO_DEADLINE, interrupt_wake_fd());
    if (got.woken) {
      if (interrupt_pending()) return {InputLine::Kind::interrupted, {}};
      clear_interrupt();  // a stale wake-up: nothing is pending any more
      continue;
    }
    if (got.error || got.count == 0) {
      // A terminal that has gone away reads as the end of input.
      ended_ = true;
      continue;
    }
    pending_.append(buffer, got.count);
  }
}

}  // namespace lumivane
