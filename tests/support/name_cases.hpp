#pragma once
// The name rule as a table, shared by every place a person gives a name: each row a name as
// typed and what is kept of it, or nullopt when it is refused.

#include <optional>
#include <string>
#include <vector>

namespace lumivane::testing {

struct NameCase {
  std::string name;  // why it is kept or refused
  std::string typed;
  std::optional<std::string> kept;
};

inline const char* const REFUSED_NAME_TEXT = "The name must not hold control characters or direction overrides.";

inline std::vector<NameCase> name_cases() {
  return {
      {"ESC starts a terminal's escape sequence", "Vocal\x1b[31m", std::nullopt},
      {"NUL cuts the name short in C strings", std::string("Vo\0cal", 6), std::nullopt},
      {"CR inside rewrites a log line", "Vo\rcal", std::nullopt},
      {"LF inside splits a log line", "Vo\ncal", std::nullopt},
      {"a trailing LF is trimmed, not refused", "Vocal\n", "Vocal"},
      {"U+202E turns the rest of the line around", "Vocal \u202Eevil", std::nullopt},
      {"U+2067 opens a right-to-left isolate", "Vocal \u2067x", std::nullopt},
      {"C1 U+0085 is a line end in some readers", "Vo\u0085cal", std::nullopt},
      {"DEL", "Vo\x7f" "cal", std::nullopt},
      {"accented letters are a name", "Chœur à l’église", "Chœur à l’église"},
      {"an emoji is a name", "Guitar \U0001F3B8", "Guitar \U0001F3B8"},
  };
}

}  // namespace lumivane::testing
