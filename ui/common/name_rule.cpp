/*
 * Trims, checks and cleans names by walking them one code point at a time with the shared UTF-8
 * reader. The check that throws and the display form that substitutes ask the same predicate, so
 * they agree on what is refused.
 */
#include "ui/common/name_rule.hpp"

#include "ui/common/utf8.hpp"

namespace lumivane {
namespace {

// White space as the page's trim sees it.
bool is_js_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool is_refused_in_name(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// One pass notes the first and the end of the last character that is not white space: " a b "
// gives begin 1 and end 4. Ill-formed bytes read as U+FFFD, which is no space, and are kept.
std::string trim_name(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence s = read_utf8(text, at);
    if (!is_js_space(s.code_point)) {
      if (!seen) begin = at;
      seen = true;
      end = at + s.size;
    }
    at += s.size;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

void check_name_characters(std::string_view name) {
  bool refused = false;
  // The decoder cannot be stopped early, so the flag gathers the answer and the throw waits until
  // the end.
  decode_utf8(name, Utf8Replacement::each_byte, [&](char32_t c) { refused = refused || is_refused_in_name(c); });
  if (refused) throw RefusedNameCharacter();
}

std::string shown_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  decode_utf8(name, Utf8Replacement::each_byte,
              [&](char32_t c) { append_utf8(out, is_refused_in_name(c) ? REPLACEMENT_CHARACTER : c); });
  return out;
}

}  // namespace lumivane
