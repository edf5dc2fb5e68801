/*
 * Checks a settings object strictly and converts it to the typed record, and writes such a record
 * back as JSON. Reading settles the set of fields first, then takes each section in turn; the
 * first problem throws, so a caller never receives a half-filled record. Writing goes through the
 * fixed key lists, which gives the channel and output members a set order, and leaves out optional
 * members that hold their defaults.
 */
#include "ui/backend/store_settings.hpp"

#include <algorithm>
#include <set>

#include "ui/backend/preset.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/ipv4_address.hpp"
#include "ui/common/name_rule.hpp"
#include "ui/common/utf8.hpp"

namespace lumivane {
namespace {

// Being noreturn lets callers end on a refusal without a return value and lets the code after a
// check rely on it.
[[noreturn]] void refuse(const std::string& message) { throw InvalidInput(message); }

std::optional<std::string> address(const Json& v, const char* member) {
  if (v.is_null()) return std::nullopt;
  // The text is returned as it came; parsing only decides whether it is accepted.
  if (v.is_string() && Ipv4Address::parse(v.get<std::string>())) return v.get<std::string>();
  refuse(std::string("settings: ") + member + " must be an IPv4 address or null");
}

// Counts characters rather than bytes, so that a name's limit does not depend on its script: “ü”
// is two bytes but counts once.
std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  decode_utf8(text, Utf8Replacement::each_byte, [&](char32_t) { ++n; });
  return n;
}

}  // namespace

StoreSettings settings_from_json(const Json& v, NameSource source) {
  static constexpr const char* KEYS[] = {"interface", "device", "safes", "channel_names", "preset_order"};
  // These may be absent, but must be listed here or the unknown-field check refuses them.
  static constexpr const char* OPTIONAL_KEYS[] = {"output_homes", "connected", "auto_reconnect"};
  if (!v.is_object()) refuse("settings must be an object");
  // Named rather than structured bindings: a lambda may not capture those before clang 16.
  for (const auto& item : v.items()) {
    const std::string& key = item.key();
    const auto is_key = [&](const char* k) { return key == k; };
    if (std::none_of(std::begin(KEYS), std::end(KEYS), is_key) &&
        std::none_of(std::begin(OPTIONAL_KEYS), std::end(OPTIONAL_KEYS), is_key)) {
      refuse("settings has an unknown field \"" + key + "\"");
    }
  }
  // Must come before the lookups below: indexing a const Json with a key it lacks is undefined.
  for (const char* k : KEYS) {
    if (!v.contains(k)) refuse(std::string("settings lacks the field \"") + k + "\"");
  }
  StoreSettings out;
  out.interface = address(v["interface"], "interface");
  out.device = address(v["device"], "device");

  const Json& safes = v["safes"];
  if (!safes.is_array()) refuse("settings: safes must be a list of safe ids");
  for (const Json& id : safes) {
    // The string test comes first because get<std::string>() throws the library's own error on
    // other types, not InvalidInput.
    const bool known = id.is_string() && std::any_of(std::begin(SAFE_IDS), std::end(SAFE_IDS),
                                                     [&](const char* s) { return id.get<std::string>() == s; });
    if (!known) refuse("settings: safes holds an unknown safe " + dump_json(id));
    if (std::find(out.safes.begin(), out.safes.end(), id.get<std::string>()) != out.safes.end()) {
      refuse("settings: safes names " + dump_json(id) + " twice");
    }
    out.safes.push_back(id.get<std::string>());
  }

  const Json& names = v["channel_names"];
  if (!names.is_object()) refuse("settings: channel_names must be an object");
  for (const auto& item : names.items()) {
    const std::string& key = item.key();
    const Json& name = item.value();
    if (std::none_of(std::begin(CHANNEL_KEYS), std::end(CHANNEL_KEYS), [&](const char* k) { return key == k; })) {
      refuse("settings: channel_names has an unknown channel \"" + key + "\"");
    }
    // A value that is not text becomes empty here and so meets the same refusal as a blank name.
    // Length is measured after trimming: 40 characters pass, 41 do not.
    const std::string trimmed = name.is_string() ? trim_name(name.get<std::string>()) : std::string();
    if (trimmed.empty() || code_points(trimmed) > MAX_CHANNEL_NAME) {
      refuse("settings: the name of " + key + " must be text of 1–40 characters");
    }
    // Only given names can be refused for their characters; stored ones go through shown_name
    // instead, so this check cannot stop an existing file from loading.
    if (source == NameSource::given) check_name_characters(trimmed);
    out.channel_names[key] = source == NameSource::stored ? shown_name(trimmed) : trimmed;
  }

  const Json& order = v["preset_order"];
  if (!order.is_array() || order.size() > MAX_PRESETS) refuse("settings: preset_order must list at most 200 preset names");
  std::set<std::string> seen;
  for (const Json& name : order) {
    const std::string checked = checked_preset_name(name, "settings: preset_order", source);
    // Compared in checked form, so two spellings that come out equal count as a repeat. The set
    // finds repeats while the vector keeps the order.
    if (!seen.insert(checked).second) refuse("settings: preset_order names “" + checked + "” twice");
    out.preset_order.push_back(checked);
  }

  if (v.contains("output_homes")) {
    const Json& homes = v["output_homes"];
    if (!homes.is_object()) refuse("settings: output_homes must be an object");
    for (const auto& item : homes.items()) {
      const std::string& key = item.key();
      if (std::none_of(std::begin(OUTPUT_KEYS), std::end(OUTPUT_KEYS), [&](const char* k) { return key == k; })) {
        refuse("settings: output_homes has an unknown output \"" + key + "\"");
      }
      const Json& level = item.value();
      // The integer test refuses 12.0 and "12" alike. The range is tested in 64 bits before
      // narrowing: 4294967296 is refused here, where a plain conversion to int would give 0.
      if (!level.is_number_integer() || level.get<std::int64_t>() < 0 || level.get<std::int64_t>() > 255) {
        refuse("settings: the home of " + key + " must be a level of 0–255");
      }
      out.output_homes[key] = level.get<int>();
    }
  }
  // Types are checked before value() is called below, since value() falls back to its default only
  // for an absent member and throws on one of the wrong type.
  for (const char* k : {"connected", "auto_reconnect"}) {
    if (v.contains(k) && !v[k].is_boolean()) refuse(std::string("settings: ") + k + " must be true or false");
  }
  out.connected = v.value("connected", false);
  out.auto_reconnect = v.value("auto_reconnect", true);
  return out;
}

Json to_json(const StoreSettings& s) {
  Json out = Json::object();
  out["interface"] = s.interface ? Json(*s.interface) : Json(nullptr);
  out["device"] = s.device ? Json(*s.device) : Json(nullptr);
  out["safes"] = s.safes;
  Json names = Json::object();
  // Walks the key list rather than the map, so a name under a key outside the list is not written.
  for (const char* key : CHANNEL_KEYS) {
    if (auto it = s.channel_names.find(key); it != s.channel_names.end()) names[key] = it->second;
  }
  out["channel_names"] = std::move(names);
  out["preset_order"] = s.preset_order;
  // An empty set of homes is left out, and reading a record without the member gives the empty map
  // again.
  if (!s.output_homes.empty()) {
    Json homes = Json::object();
    for (const char* key : OUTPUT_KEYS) {
      if (auto it = s.output_homes.find(key); it != s.output_homes.end()) homes[key] = it->second;
    }
    out["output_homes"] = std::move(homes);
  }
  // Each flag is written only in the state that the reader would not assume: a missing `connected`
  // reads as false, a missing `auto_reconnect` as true.
  if (s.connected) out["connected"] = true;
  if (!s.auto_reconnect) out["auto_reconnect"] = false;
  return out;
}

}  // namespace lumivane
