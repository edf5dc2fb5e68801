#pragma once
// Lines typed by the user at the console's prompts.

#include <string>
#include <string_view>

#include "ui/common/errors.hpp"

namespace lumivane {

struct InputLine {
  enum class Kind { line, end_of_input, interrupted };
  Kind kind = Kind::line;
  std::string text;  // without its line end
};

// The end of input at a prompt that needs an answer; its message is empty on purpose.
class EndOfInput : public Failure {
 public:
  EndOfInput() : Failure("") {}
};

class LineSource {
 public:
  virtual ~LineSource() = default;
  // Shows `prompt` (no line end) and returns the next line.
  virtual InputLine read_line(std::string_view prompt) = 0;
};

// Standard input. A wait for a line also ends when a block-scoped SignalPipe catches
// Ctrl+C, and a line read together with Ctrl+C is not handed out: the interrupt wins.
// Each byte read is looked at once, so a line costs time in proportion to its length.
class TerminalInput : public LineSource {
 public:
  explicit TerminalInput(int fd = 0) : fd_(fd) {}
  InputLine read_line(std::string_view prompt) override;

 private:
  int fd_;
  std::string pending_;      // read beyond the last line handed out, from `start_` on
  std::size_t start_ = 0;    // where the next line begins in `pending_`
  std::size_t scanned_ = 0;  // `pending_` holds no line end before this
  bool ended_ = false;
};

}  // namespace lumivane
