/*
 * Joins lines, each with its line feed, into one string first, so that a group goes out under a
 * single lock and flush.
 */
#include "ui/common/output_lines.hpp"

#include <cstdio>
#include <string>

namespace lumivane {

void print_text(std::string_view text) {
  flockfile(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

void print_lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    text.append(line);
    text.push_back('\n');
  }
  print_text(text);
}

}  // namespace lumivane
