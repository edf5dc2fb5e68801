#pragma once
// The word handling of typed lines: blanks trimmed, lower case, words, whole numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

std::string_view trim_blanks(std::string_view text);
std::string ascii_lower(std::string_view text);
// Split at runs of white space; no empty words.
std::vector<std::string> split_words(std::string_view text);

// A decimal integer with an optional sign and nothing else (no blanks). Numbers beyond
// the 64-bit range come back as its nearest end, so range checks still refuse them.
std::optional<std::int64_t> parse_decimal(std::string_view text);

}  // namespace lumivane
