#pragma once
// Progress lines on standard output. Each call writes its lines in one piece and flushes,
// so lines from the receive thread never split another thread's lines and a reader on a
// pipe sees them at once.

#include <initializer_list>
#include <string_view>

namespace lumivane {

void print_lines(std::initializer_list<std::string_view> lines);
inline void print_line(std::string_view line) {
  print_lines({line});
}

}  // namespace lumivane
