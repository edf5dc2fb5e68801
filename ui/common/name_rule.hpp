#pragma once
// The one rule for every name a person gives (presets, channels, paired devices, names in an
// imported file): trimmed on the way in, and free of the characters that hide or reorder
// text where a name is shown: control characters and direction overrides.

#include <string>
#include <string_view>

#include "ui/common/errors.hpp"

namespace lumivane {

// Where a name comes from: given by a person (typed, or in an imported file), held to the
// rule; or read back from a file written before the rule, refused characters shown as U+FFFD.
enum class NameSource { given, stored };

inline constexpr const char* NAME_CHARACTERS_TEXT =
    "The name must not hold control characters or direction overrides.";

// A given name that holds a character the rule refuses.
class RefusedNameCharacter : public InvalidInput {
 public:
  RefusedNameCharacter() : InvalidInput(NAME_CHARACTERS_TEXT) {}
};

// C0, DEL, C1, the line and paragraph separators, and the direction embeddings, overrides
// and isolates (U+202A–U+202E, U+2066–U+2069).
bool is_refused_in_name(char32_t c);

// `text` without white space at either end, as the page's String.prototype.trim takes it.
std::string trim_name(std::string_view text);

// Throws RefusedNameCharacter when `name` holds a refused character.
void check_name_characters(std::string_view name);

// A name stored before the rule, each refused character (and each ill-formed byte) shown as
// U+FFFD, so that it can be seen and renamed.
std::string shown_name(std::string_view name);

}  // namespace lumivane
