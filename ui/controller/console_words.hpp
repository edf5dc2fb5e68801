#pragma once
// The whole numbers of typed lines.

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumivane {

// A decimal integer with an optional sign and nothing else (no blanks). Numbers beyond
// the 64-bit range come back as its nearest end, so range checks still refuse them.
std::optional<std::int64_t> parse_decimal(std::string_view text);

}  // namespace lumivane
