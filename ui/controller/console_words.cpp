/*
 * Turns text into a signed number in three steps: take off one sign, insist on digits, then
 * convert and put the sign back.
 */
#include "ui/controller/console_words.hpp"

#include <charconv>
#include <limits>

namespace lumivane {

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // from_chars accepts a minus sign itself, so without this check "--5" would come back as 5.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

}  // namespace lumivane
