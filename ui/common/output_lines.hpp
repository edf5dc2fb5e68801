#pragma once
// Text on standard output. Each call writes its text in one piece under the stream's lock
// and flushes, so lines from another thread never split it and a reader on a pipe sees it
// at once.

#include <initializer_list>
#include <string_view>

namespace lumivane {

// Writes `text` as it is: a prompt, or lines that already end in line ends.
void print_text(std::string_view text);

void print_lines(std::initializer_list<std::string_view> lines);
inline void print_line(std::string_view line) {
  print_lines({line});
}

}  // namespace lumivane
