/*
 * Reads presets strictly from JSON and writes them back in the same shape. presets_from_document
 * checks the head of the file and passes each entry to preset_from_json, which relies on
 * checked_preset_name and values_from_json. The first problem throws, so no partly read preset is
 * returned. At each level the key set is checked before members are read, and the `where` text
 * grows on the way down so that a message can name the exact place.
 */
#include "ui/backend/preset.hpp"

#include <cmath>
#include <initializer_list>
#include <string_view>

#include "ui/common/errors.hpp"
#include "ui/common/name_rule.hpp"
#include "ui/common/utf8.hpp"

namespace lumivane {
namespace {

// These lists set the order in which fields are checked, and so which message appears when several
// values are wrong.
constexpr std::initializer_list<const char*> INPUT_FIELDS = {"mode", "pad", "phantom", "hpf", "gain"};
constexpr std::initializer_list<const char*> OUTPUT_FIELDS = {"mute", "level"};

[[noreturn]] void refuse(const std::string& message) { throw InvalidInput(message); }

// A value as the page's messages show it: integral numbers without a fraction.
std::string shown(const Json& v) {
  // The size limit keeps the cast to long long in range. 24.0 is shown as 24, while 24.5 goes
  // through dump_json.
  if (v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) == v.get<double>() &&
      std::fabs(v.get<double>()) < 1e15) {
    return std::to_string(static_cast<long long>(v.get<double>()));
  }
  return dump_json(v);
}

// A whole number, as the page's number type sees one (1.0 is 1).
std::optional<long long> whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Below 9e15 a double holds every whole number exactly, so the cast loses nothing. 3.5,
    // infinities and NaN give no number, and neither do text or booleans.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
  }
  return std::nullopt;
}

// Looks for unknown fields first and missing ones second, so an object with both faults is refused
// for the unknown one. Callers index the members directly afterwards and depend on this check
// having passed.
void check_exact_keys(const Json& obj, std::initializer_list<const char*> keys, const std::string& where) {
  if (!obj.is_object()) refuse(where + " must be an object");
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) refuse(where + " has an unknown field \"" + key + "\"");
  }
  for (const char* k : keys) {
    if (!obj.contains(k)) refuse(where + " lacks the field \"" + k + "\"");
  }
}

void check_value(const std::string& field, const Json& v, const std::string& where) {
  bool ok = false;
  const char* want = "must be true or false";
  // Empty for anything but a whole number, and the tests below check that before they dereference
  // it.
  const auto n = whole_number(v);
  if (field == "gain") {
    // 24 and 24.0 pass; 25 fails because it is not a multiple of 3.
    ok = n && *n >= 0 && *n <= 66 && *n % 3 == 0;
    want = "must be 0–66 dB in 3 dB steps";
  } else if (field == "level") {
    ok = n && *n >= 0 && *n <= 255;
    want = "must be a raw level 0–255";
  } else if (field == "mode") {
    ok = n && (*n == 0 || *n == 1) && v.is_number();
    want = "must be 0 (Mic) or 1 (Line)";
  } else {
    // Every other field is a switch and needs a real boolean; 0 and 1 are refused.
    ok = v.is_boolean();
  }
  if (!ok) refuse(where + ": " + field + " " + want + " (found " + shown(v) + ")");
}

// A preset name's length in UTF-16 units, as the page counts it.
std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence s = read_utf8(text, at);
    // Code points from U+10000 up take a surrogate pair in UTF-16, so a character of four UTF-8
    // bytes counts as 2.
    n += s.code_point >= 0x10000 ? 2 : 1;
    at += s.size;
  }
  return n;
}

bool valid_saved_at(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS(.fraction)?Z
  auto digits = [&](std::size_t from, std::size_t count) {
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  // std::stoi throws when it finds no digits, so this is used only after the shape has been
  // checked.
  auto number = [&](std::size_t from, std::size_t count) { return std::stoi(text.substr(from, count)); };
  // 20 is the shortest valid length, 19 characters and the Z. Testing it first keeps the fixed
  // positions here, and index 19 below, inside the text.
  if (text.size() < 20 || !digits(0, 4) || text[4] != '-' || !digits(5, 2) || text[7] != '-' || !digits(8, 2) ||
      text[10] != 'T' || !digits(11, 2) || text[13] != ':' || !digits(14, 2) || text[16] != ':' || !digits(17, 2)) {
    return false;
  }
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A point needs at least one digit after it.
    if (at == first) return false;
  }
  // The length is compared first, so text[at] is not read when the digits run to the end. Anything
  // after the Z is refused.
  if (at + 1 != text.size() || text[at] != 'Z') return false;
  const int month = number(5, 2), day = number(8, 2), hour = number(11, 2), minute = number(14, 2),
            second = number(17, 2);
  // Each field is checked by itself: the day may reach 31 whatever the month, and a second of 60
  // is refused.
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 59;
}

bool valid_device(const std::string& text) {
  // Dotted quad of one to three ASCII digits each, every octet at most 255.
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t first = at;
    int value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - first < 3) value = value * 10 + (text[at++] - '0');
    // No digit at this place means an empty octet, as in "1..2.3", an empty text or a trailing dot
    // after fewer than four octets.
    if (at == first || value > 255) return false;
    ++parts;
    if (at == text.size()) return parts == 4;
    // A fourth digit also ends up here, since the loop stops after three and the next character is
    // then not a dot.
    if (text[at] != '.' || parts == 4) return false;
    ++at;
  }
}

}  // namespace

PresetValues values_from_json(const Json& values, const std::string& where) {
  check_exact_keys(values, {"inputs", "outputs", "input_link", "output_link"}, where + ", values");
  PresetValues out;
  for (const std::string group : {"input", "output"}) {
    const Json& list = values[group + "s"];
    if (!list.is_array() || list.size() != 2) refuse(where + ": " + group + "s must list exactly two channels");
    for (int i = 0; i < 2; ++i) {
      const Json& rec = list[static_cast<std::size_t>(i)];
      const std::string at = where + ", " + group + " " + std::to_string(i + 1);
      if (group == "input") {
        check_exact_keys(rec, {"channel", "mode", "pad", "phantom", "hpf", "gain"}, at);
      } else {
        check_exact_keys(rec, {"channel", "mute", "level"}, at);
      }
      const auto channel = whole_number(rec["channel"]);
      // The channel number must match the position, so a list with channel 2 first is refused, not
      // sorted.
      if (!channel || *channel != i + 1) {
        refuse(at + ": channel must be " + std::to_string(i + 1) + " (found " + shown(rec["channel"]) + ")");
      }
      // Must come before the conversions below, which dereference whole_number and call get<bool>
      // without testing again.
      for (const char* f : group == "input" ? INPUT_FIELDS : OUTPUT_FIELDS) check_value(f, rec[f], at);
      if (group == "input") {
        InputRecord& r = out.inputs[static_cast<std::size_t>(i)];
        // The initialiser is positional and follows the record's order (channel, gain, phantom,
        // hpf, pad, mode), not the JSON order. Swapping two of the booleans would still compile.
        r = InputRecord{i + 1, static_cast<int>(*whole_number(rec["gain"])), rec["phantom"].get<bool>(),
                        rec["hpf"].get<bool>(), rec["pad"].get<bool>(), static_cast<int>(*whole_number(rec["mode"]))};
      } else {
        out.outputs[static_cast<std::size_t>(i)] =
            OutputRecord{i + 1, static_cast<int>(*whole_number(rec["level"])), rec["mute"].get<bool>()};
      }
    }
  }
  for (const char* link : {"input_link", "output_link"}) check_value(link, values[link], where);
  out.input_link = values["input_link"].get<bool>();
  out.output_link = values["output_link"].get<bool>();
  // A linked pair must hold equal values. The fields are compared one by one because the channel
  // numbers, 1 and 2, make the whole records differ.
  const auto& [i1, i2] = out.inputs;
  if (out.input_link && (i1.mode != i2.mode || i1.pad != i2.pad || i1.phantom != i2.phantom || i1.hpf != i2.hpf ||
                         i1.gain != i2.gain)) {
    refuse(where + ": the input link is on, but input 1 and input 2 differ");
  }
  const auto& [o1, o2] = out.outputs;
  if (out.output_link && (o1.mute != o2.mute || o1.level != o2.level)) {
    refuse(where + ": the output link is on, but output 1 and output 2 differ");
  }
  return out;
}

std::string checked_preset_name(const Json& value, const std::string& where, NameSource source) {
  if (!value.is_string()) refuse(where + ": the name must be text of 1–60 characters");
  const std::string& raw = value.get_ref<const std::string&>();
  std::string name = trim_name(raw);
  // Emptiness is judged after trimming but length before it: 58 letters with three spaces around
  // them count as 61 and are refused.
  if (name.empty() || utf16_length(raw) > MAX_PRESET_NAME) refuse(where + ": the name must be text of 1–60 characters");
  // Stored names pass through shown_name and skip the character check, which applies to given
  // names only.
  if (source == NameSource::stored) return shown_name(name);
  check_name_characters(name);
  return name;
}

Preset preset_from_json(const Json& p, const std::string& where, NameSource source) {
  check_exact_keys(p, {"name", "saved_at", "device", "values"}, where);
  Preset out;
  out.name = checked_preset_name(p["name"], where, source);
  // Built only once the name is known to be text. It quotes the name as it stands in the JSON,
  // before trimming.
  const std::string named = where + " “" + p["name"].get<std::string>() + "”";
  const Json& saved_at = p["saved_at"];
  if (!saved_at.is_string() || !valid_saved_at(saved_at.get<std::string>())) {
    refuse(named + ": saved_at must be a UTC time such as 2026-01-31T18:30:00Z");
  }
  out.saved_at = saved_at.get<std::string>();
  const Json& device = p["device"];
  // Null is accepted and leaves the optional empty.
  if (!device.is_null() && (!device.is_string() || !valid_device(device.get<std::string>()))) {
    refuse(named + ": device must be an IPv4 address or null");
  }
  if (device.is_string()) out.device = device.get<std::string>();
  out.values = values_from_json(p["values"], named);
  return out;
}

std::vector<Preset> presets_from_document(const Json& doc, bool allow_empty, const char* extra_member,
                                          NameSource source) {
  const Json& format = member_or_null(doc, "format");
  if (!doc.is_object() || !format.is_string() || format.get<std::string>() != PRESET_FORMAT) {
    refuse("is not a Lumivane preset file");
  }
  // Checked before the key set, so a file of another version is refused for its version and not
  // for fields this reader does not know. Version 1.0 counts as 1.
  if (!doc.contains("version") || whole_number(doc["version"]) != PRESET_VERSION || !doc["version"].is_number()) {
    const std::string found = doc.contains("version") ? "format version " + shown(doc["version"]) : "no format version";
    refuse("has " + found + "; this page reads version " + std::to_string(PRESET_VERSION));
  }
  // When an extra member is named it is required, because check_exact_keys also refuses a missing
  // key.
  if (extra_member) {
    check_exact_keys(doc, {"format", "version", extra_member, "presets"}, "the file");
  } else {
    check_exact_keys(doc, {"format", "version", "presets"}, "the file");
  }
  const Json& list = doc["presets"];
  if (!list.is_array() || (list.empty() && !allow_empty)) refuse("holds no presets");
  if (list.size() > MAX_PRESETS) refuse("holds more than " + std::to_string(MAX_PRESETS) + " presets");
  std::vector<Preset> out;
  out.reserve(list.size());
  // Positions in messages count from 1. Names that occur twice in the list are not refused here.
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(preset_from_json(list[i], "preset " + std::to_string(i + 1), source));
  return out;
}

// Writes exactly the keys that preset_from_json demands, so a field added on one side must be
// added on the other.
Json to_json(const Preset& preset) {
  Json values = Json::object();
  Json inputs = Json::array();
  for (const InputRecord& r : preset.values.inputs) {
    inputs.push_back(Json{{"channel", r.channel}, {"mode", r.mode}, {"pad", r.pad}, {"phantom", r.phantom},
                          {"hpf", r.hpf}, {"gain", r.gain}});
  }
  Json outputs = Json::array();
  for (const OutputRecord& r : preset.values.outputs) {
    outputs.push_back(Json{{"channel", r.channel}, {"mute", r.mute}, {"level", r.level}});
  }
  values["inputs"] = std::move(inputs);
  values["outputs"] = std::move(outputs);
  values["input_link"] = preset.values.input_link;
  values["output_link"] = preset.values.output_link;
  Json out = Json::object();
  out["name"] = preset.name;
  out["saved_at"] = preset.saved_at;
  // An absent device is written as null, not left out, because the reader insists on the key.
  out["device"] = preset.device ? Json(*preset.device) : Json(nullptr);
  out["values"] = std::move(values);
  return out;
}

Json to_json(const std::vector<Preset>& presets) {
  Json out = Json::array();
  for (const Preset& p : presets) out.push_back(to_json(p));
  return out;
}

// The result can be read back without an extra member; an empty list needs allow_empty.
Json preset_document(const std::vector<Preset>& presets) {
  Json out = Json::object();
  out["format"] = PRESET_FORMAT;
  out["version"] = PRESET_VERSION;
  out["presets"] = to_json(presets);
  return out;
}

}  // namespace lumivane
