#pragma once
// Frames written as hex text in tests, such as "3b 01 00 1a".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::testing {

// The bytes of pairs of hex digits; blanks between them are skipped.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace lumivane::testing
