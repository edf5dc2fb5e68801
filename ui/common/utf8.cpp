/*
 * Decodes, checks and encodes UTF-8. One reader judges a single sequence and says how many bytes
 * it took; validation and replacement step through the text by that size, which is at least 1, so
 * they always move on.
 */
#include "ui/common/utf8.hpp"

#include <cstdint>

namespace lumivane {

Utf8Sequence read_utf8(std::string_view bytes, std::size_t at) noexcept {
  const auto c = static_cast<std::uint8_t>(bytes[at]);
  if (c < 0x80) return {c, 1, true};
  // The range of the second byte narrows for the leads that would otherwise allow overlong
  // forms, surrogates or code points above U+10FFFF; later bytes are 80 to BF.
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // Stray continuation bytes and the leads C0, C1 and F5 to FF take one byte and yield U+FFFD.
    return {};
  }
  // The mask keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes.
  char32_t code_point = c & (0x3F >> need);
  std::size_t size = 1;
  for (; size <= need; ++size) {
    // `size` counts only the bytes accepted so far, so the one that fails is read again as a new
    // start: E2 82 41 gives size 2, then "A".
    if (at + size >= bytes.size()) return {REPLACEMENT_CHARACTER, size, false};
    const auto next = static_cast<std::uint8_t>(bytes[at + size]);
    if (next < lo || next > hi) return {REPLACEMENT_CHARACTER, size, false};
    // For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (next & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {code_point, size, true};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t at = 0; at < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Sequence sequence = read_utf8(bytes, at);
    if (!sequence.well_formed) return false;
    at += sequence.size;
  }
  return true;
}

// The inverse of read_utf8 for well-formed input: U+20AC becomes E2 82 AC. The value itself is not
// checked.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view bytes, Utf8Replacement rule) {
  std::string out;
  out.reserve(bytes.size());
  decode_utf8(bytes, rule, [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

}  // namespace lumivane
