#pragma once
// Where a library part puts the lines it reports, so that the program, not the library,
// decides whether and where they are shown.

#include <functional>
#include <initializer_list>
#include <string_view>

namespace lumivane {

// Called once per group of lines; a group must reach its reader whole, never split by
// another thread's lines. An empty sink drops the lines.
using LineSink = std::function<void(std::initializer_list<std::string_view> lines)>;

inline void report_lines(const LineSink& sink, std::initializer_list<std::string_view> lines) {
  if (sink) sink(lines);
}

}  // namespace lumivane
