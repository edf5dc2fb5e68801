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

// Standard input. A wait for a line also ends when Ctrl+C is caught (InterruptScope).
class TerminalInput : public LineSource {
 public:
  explicit TerminalInput(int fd = 0) : fd_(fd) {}
  InputLine read_line(std::string_view prompt) override;

 private:
  int fd_;
  std::string pending_;  // read beyond the last line handed out
  bool ended_ = false;
};

}  // namespace lumivane
