// Lines typed at the console's prompts, read from a pipe as a terminal hands them over:
// long lines come whole and once, and Ctrl+C that comes with a line keeps it from running.

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ui/common/descriptors.hpp"
#include "ui/common/signal_pipe.hpp"
#include "ui/controller/console_commands.hpp"
#include "ui/controller/console_controller.hpp"
#include "ui/controller/console_input.hpp"

namespace lumivane {
namespace {

using Kind = InputLine::Kind;

// Writes `text` into the pipe from a thread of its own (a long text fills the pipe long
// before it is read), then closes the writing end.
class Typist {
 public:
  Typist(FileDescriptor write_end, std::string text)
      : thread_([fd = std::move(write_end), text = std::move(text)] {
          std::size_t done = 0;
          while (done < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
          }
        }) {}
  ~Typist() { thread_.join(); }

 private:
  std::thread thread_;
};

std::vector<InputLine> read_all(TerminalInput& input) {
  std::vector<InputLine> lines;
  for (;;) {
    InputLine line = input.read_line("");
    const bool ended = line.kind != Kind::line;
    lines.push_back(std::move(line));
    if (ended) return lines;
  }
}

TEST(TerminalInput, LongLinesComeWholeAndOnce) {
  const std::string long_line(8u << 20, 'x');
  std::string many_short;
  for (int i = 0; i < 20000; ++i) many_short += "i1 gain " + std::to_string(i % 23 * 3) + "\n";
  struct Case {
    const char* name;
    std::string typed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"8 MB between short lines", "first\n" + long_line + "\nlast\n", {"first", long_line, "last"}},
      {"8 MB without a line end at the end of input", "first\n" + long_line, {"first", long_line}},
      {"a million line ends", std::string(1u << 20, '\n'), std::vector<std::string>(1u << 20, "")},
      {"many short lines in few reads", many_short, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = c.want;
    if (want.empty()) {
      for (int i = 0; i < 20000; ++i) want.push_back("i1 gain " + std::to_string(i % 23 * 3));
    }
    Pipe pipe = open_pipe();
    TerminalInput input(pipe.read_end.get());
    std::vector<InputLine> lines;
    {
      Typist typist(std::move(pipe.write_end), c.typed);
      lines = read_all(input);
    }
    ASSERT_EQ(lines.size(), want.size() + 1);
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(lines[i].kind, Kind::line) << "line " << i;
      ASSERT_EQ(lines[i].text.size(), want[i].size()) << "line " << i;
      ASSERT_EQ(lines[i].text, want[i]) << "line " << i;
    }
    EXPECT_EQ(lines.back().kind, Kind::end_of_input);
  }
}

TEST(TerminalInput, CtrlCThatComesWithALineWins) {
  struct Case {
    const char* name;
    std::string typed;          // in the pipe before the first read
    int lines_before;           // lines taken before Ctrl+C
    bool ctrl_c;                // whether Ctrl+C comes then
    std::vector<Kind> want;     // what the following reads give
  };
  const Case cases[] = {
      {"Ctrl+C with the line already read beside an earlier one", "rx on\ni1 hpf on\n", 1, true,
       {Kind::interrupted}},
      {"Ctrl+C with a line still in the pipe", "i1 hpf on\n", 0, true, {Kind::interrupted}},
      {"Ctrl+C with a last line that has no line end", "rx on\ni1 hpf on", 1, true, {Kind::interrupted}},
      {"no Ctrl+C: the next line comes", "rx on\ni1 hpf on\n", 1, false, {Kind::line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe = open_pipe();
    ASSERT_EQ(::write(pipe.write_end.get(), c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    pipe.write_end.reset();
    TerminalInput input(pipe.read_end.get());
    const SignalPipe catching_ctrl_c({SIGINT}, SignalScope::block);
    for (int i = 0; i < c.lines_before; ++i) ASSERT_EQ(input.read_line("").kind, Kind::line);
    if (c.ctrl_c) ::raise(SIGINT);
    for (Kind want : c.want) EXPECT_EQ(input.read_line("").kind, want);
    SignalPipe::drain();
  }
}

// Lines as a script gives them; `ctrl_c_with` names the line that Ctrl+C comes with.
class ScriptedInput : public LineSource {
 public:
  ScriptedInput(std::deque<std::string> lines, std::string ctrl_c_with)
      : lines_(std::move(lines)), ctrl_c_with_(std::move(ctrl_c_with)) {}
  InputLine read_line(std::string_view) override {
    if (lines_.empty()) return {Kind::end_of_input, {}};
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    if (line == ctrl_c_with_) ::raise(SIGINT);
    return {Kind::line, std::move(line)};
  }

 private:
  std::deque<std::string> lines_;
  std::string ctrl_c_with_;
};

TEST(CommandLoop, ALineThatCameWithCtrlCIsNotRun) {
  struct Case {
    const char* name;
    std::deque<std::string> lines;
    std::string ctrl_c_with;
    std::string want;  // printed after the help text
  };
  const Case cases[] = {
      {"Ctrl+C with the first line", {"rx on", "status"}, "rx on", "\n"},
      {"Ctrl+C with a later line", {"rx on", "i1 hpf on", "rx off"}, "i1 hpf on", "RX monitor ON\n\n"},
      {"no Ctrl+C: every line runs to the end of input", {"rx on", "i1 hpf on"}, "",
       "RX monitor ON\nERROR: DPRO is not connected.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Never connected: a device command that runs answers "DPRO is not connected.".
    DPRODevice device("127.0.0.1", "127.0.0.1");
    ScriptedInput input(c.lines, c.ctrl_c_with);
    ::testing::internal::CaptureStdout();
    command_loop(NetworkInterface{"lo", "127.0.0.1", "255.0.0.0", ""}, device, input);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(printed.substr(0, HELP_TEXT.size()), HELP_TEXT);
    EXPECT_EQ(printed.substr(HELP_TEXT.size()), c.want);
    EXPECT_FALSE(SignalPipe::pending()) << "the interrupt is taken, not left for later";
  }
}

}  // namespace
}  // namespace lumivane
