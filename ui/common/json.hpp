#pragma once
// JSON values of the system: members keep the order in which they were built.
// `dump_json` writes what the page and the ready file expect: ", " and ": " separators,
// every non-ASCII character escaped as \uXXXX, floats in shortest round-trip form.
// `parse_json_text` reads request bodies strictly and keeps integer literals integers,
// whatever their magnitude.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lumivane {

using Json = nlohmann::ordered_json;

std::string dump_json(const Json& value);

// Appends the JSON text of `value` to `out`.
void dump_json_to(std::string& out, const Json& value);

// The member `name` of `object`, or null when it has none (or is no object).
const Json& member_or_null(const Json& object, std::string_view name);

// Deepest nesting of arrays and objects that parse_json_text accepts.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Strict UTF-8 JSON text to a value; InvalidInput with the parser's message otherwise.
// Every byte counts (a NUL byte is an error, not an end), and nesting beyond
// MAX_JSON_DEPTH is refused.
// An integer literal beyond the 64-bit range stays an integer, saturated at the nearest
// 64-bit limit, so "too large" and "not an integer" remain different answers.
Json parse_json_text(std::string_view text);

}  // namespace lumivane
