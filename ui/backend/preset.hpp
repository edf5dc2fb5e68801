#pragma once
// One preset as the page exports it, and the strict reader of the export format. The
// reader's messages are the page's own words, so a file refused here reads the same there.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ui/backend/service_state.hpp"
#include "ui/common/json.hpp"
#include "ui/common/name_rule.hpp"

namespace lumivane {

inline constexpr const char* PRESET_FORMAT = "lumivane-presets";
inline constexpr int PRESET_VERSION = 1;
inline constexpr std::size_t MAX_PRESETS = 200;
inline constexpr std::size_t MAX_PRESET_NAME = 60;  // UTF-16 units, as the page counts

struct PresetValues {
  std::array<InputRecord, 2> inputs{};
  std::array<OutputRecord, 2> outputs{};
  bool input_link = false;
  bool output_link = false;

  bool operator==(const PresetValues&) const = default;
};

struct Preset {
  std::string name;
  std::string saved_at;  // UTC, such as 2026-01-31T18:30:00Z
  std::optional<std::string> device;  // IPv4 address
  PresetValues values;

  bool operator==(const Preset&) const = default;
};

// Each reader throws InvalidInput in the page's words, which say what and where without a
// leading capital ("preset 1 “A”: gain must be ...").

// One preset object; `where` names it in messages ("preset 2"). The name comes back trimmed.
Preset preset_from_json(const Json& value, const std::string& where, NameSource source = NameSource::given);

// A preset's "values" object; `where` names what holds it in messages ("the preset").
PresetValues values_from_json(const Json& values, const std::string& where);

// A whole export document, as the page reads a file: at least one preset (unless
// `allow_empty`), at most 200. `extra_member` is one more member the document may hold.
std::vector<Preset> presets_from_document(const Json& document, bool allow_empty = false,
                                          const char* extra_member = nullptr, NameSource source = NameSource::given);

// A name as the page accepts it, trimmed: text of 1-60 characters, under the name rule
// (RefusedNameCharacter) when given.
std::string checked_preset_name(const Json& value, const std::string& where, NameSource source = NameSource::given);

Json to_json(const Preset& preset);
Json to_json(const std::vector<Preset>& presets);
// The export document around `presets`.
Json preset_document(const std::vector<Preset>& presets);

}  // namespace lumivane
