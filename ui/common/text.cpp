#include "ui/common/text.hpp"

#include <cstdint>

#include "ui/common/errors.hpp"

namespace lumivane {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2
                       : (c >= 0xF0 && c <= 0xF4) ? 3 : 0;
    if (need == 0 || i + need >= s.size()) return false;
    std::uint32_t v = c & (0x3F >> need);
    for (std::size_t k = 1; k <= need; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      v = (v << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (v < min_for[need] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += need + 1;
  }
  return true;
}

std::optional<std::string> parse_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  std::string canonical;
  while (parts < 4) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    canonical += std::to_string(value);
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      canonical += '.';
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return canonical;
}

std::string require_ipv4(std::string_view text) {
  auto parsed = parse_ipv4(text);
  if (!parsed) {
    throw InvalidInput("'" + std::string(text) + "' does not appear to be an IPv4 address");
  }
  return *parsed;
}

}  // namespace lumivane
