#pragma once
// What the page finds again after a restart, kept beside the presets: the last interface and
// device address, the standing safes, the channels' names, the order of the presets and the
// outputs' home levels; and for the service, whether that device was connected and whether a
// lost one is tried again.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/common/json.hpp"
#include "ui/common/name_rule.hpp"

namespace lumivane {

struct StoreSettings {
  std::optional<std::string> interface;  // IPv4 address of the local interface
  std::optional<std::string> device;     // IPv4 address
  std::vector<std::string> safes;        // ids among SAFE_IDS
  std::map<std::string, std::string> channel_names;  // "input.1" ... "output.2" to a name
  std::vector<std::string> preset_order;  // preset names, each once
  std::map<std::string, int> output_homes;  // "output.1", "output.2" to a level, 0–255
  bool connected = false;      // the device was connected when last heard of
  bool auto_reconnect = true;  // a lost device is tried again by itself

  bool operator==(const StoreSettings&) const = default;
};

inline constexpr const char* SAFE_IDS[] = {"preamps", "input-modes", "outputs", "links"};
inline constexpr const char* CHANNEL_KEYS[] = {"input.1", "input.2", "output.1", "output.2"};
inline constexpr const char* OUTPUT_KEYS[] = {"output.1", "output.2"};
inline constexpr std::size_t MAX_CHANNEL_NAME = 40;

// Every member must be present and valid, except `output_homes`, `connected` and
// `auto_reconnect`, which files of earlier versions lack and which are written only when they
// differ from their defaults; InvalidInput names the first that is not.
// Channel names come back trimmed and, when given, under the name rule (RefusedNameCharacter).
StoreSettings settings_from_json(const Json& value, NameSource source = NameSource::given);
Json to_json(const StoreSettings& settings);

}  // namespace lumivane
