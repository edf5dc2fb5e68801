#pragma once
// Small text helpers shared by the parsers.

#include <optional>
#include <string>
#include <string_view>

namespace lumivane {

bool is_valid_utf8(std::string_view bytes);

// Strict dotted-quad IPv4 text: four decimal numbers 0-255, no leading zeros, nothing
// else. Returns the canonical text, or nothing.
std::optional<std::string> parse_ipv4(std::string_view text);

// As parse_ipv4, but fails with InvalidInput carrying the parser's message.
std::string require_ipv4(std::string_view text);

}  // namespace lumivane
