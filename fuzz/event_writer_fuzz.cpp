// Any event type and data: the written event is one event, whatever line breaks they hold.
// It ends with its only blank line, holds no CR, has one "event: " line first and only
// "data: " lines after it, and the data lines joined with LF give back the data with every
// CR, LF or CRLF break read as LF, as an event-stream reader would.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/run/event_writer.hpp"

namespace lumivane {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

std::string normalized_breaks(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void check_event(std::string_view type, std::string_view data) {
  const std::string event = sse_event(type, data);
  check(event.size() >= 2 && event.ends_with("\n\n"), "ends with a blank line");
  check(event.find("\n\n") == event.size() - 2, "no blank line before the end");
  check(event.find('\r') == std::string::npos, "no CR");
  std::string_view rest(event.data(), event.size() - 1);  // every line ends with LF
  std::string joined;
  bool first = true;
  bool any_data = false;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first) {
      check(line.starts_with("event: "), "the type line first");
      check(line.substr(7).find('\n') == std::string_view::npos, "type on one line");
      first = false;
      continue;
    }
    check(line.starts_with("data: "), "only data lines after the type");
    if (any_data) joined += '\n';
    joined += line.substr(6);
    any_data = true;
  }
  check(any_data, "at least one data line");
  check(joined == normalized_breaks(data), "the data reads back");
  const std::string comment = sse_comment(data);
  check(comment.starts_with(": ") && comment.find('\n') == comment.size() - 2 && comment.ends_with("\n\n") &&
            comment.find('\r') == std::string::npos,
        "a comment is one line");
}

}  // namespace
}  // namespace lumivane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  // The first line (up to a NUL) is the type, the rest the data.
  const std::size_t cut = input.find('\0');
  if (cut == std::string_view::npos) {
    lumivane::check_event("state", input);
  } else {
    lumivane::check_event(input.substr(0, cut), input.substr(cut + 1));
  }
  return 0;
}
