/*
 * Turns a JSON set request into a typed Change and back again. One table pairs each group and
 * control with its request name; validate_change looks the request up there, then checks the
 * channel and the value in that order, so code behind it can work on enums and plain integers.
 * change_request writes the same names back out. Nothing here keeps state between calls, and a
 * refusal is thrown as InvalidInput.
 */
#include "ui/backend/change.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

struct ControlName {
  ControlGroup group;
  Control control;
  std::string_view name;
};

// link has a row in each group under the same name, so a lookup by Control alone gives the right
// name whichever row it meets first.
constexpr ControlName CONTROLS[] = {
    {ControlGroup::input, Control::gain, "gain"},    {ControlGroup::input, Control::phantom, "phantom"},
    {ControlGroup::input, Control::hpf, "hpf"},      {ControlGroup::input, Control::pad, "pad"},
    {ControlGroup::input, Control::mode, "mode"},    {ControlGroup::input, Control::link, "link"},
    {ControlGroup::output, Control::level, "level"}, {ControlGroup::output, Control::mute, "mute"},
    {ControlGroup::output, Control::link, "link"},
};

// A JSON integer as a bounded value: huge literals land outside every range checked here.
std::optional<long long> integer_value(const Json& v) {
  // Tested before is_number_integer, which holds for unsigned numbers as well:
  // 18446744073709551615 read as signed would turn into -1 instead of being capped.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<ControlName> control_named(const Json& group, const Json& field) {
  if (!group.is_string() || !field.is_string()) return std::nullopt;
  const auto& g = group.get_ref<const std::string&>();
  const auto& f = field.get_ref<const std::string&>();
  for (const auto& c : CONTROLS) {
    // Both names must match in one row: output with gain finds nothing, while link resolves to the
    // group that was asked for.
    if (name_of(c.group) == g && c.name == f) return c;
  }
  return std::nullopt;
}

void check_range(Control control, long long v) {
  switch (control) {
    case Control::gain:
      // 0 and 66 (22 steps) pass; 4 is refused because 4 % 3 leaves 1.
      if (v < 0 || v > 66 || v % 3 != 0) throw InvalidInput("Gain must be 0–66 dB in 3 dB steps.");
      return;
    case Control::level:
      if (v < 0 || v > 255) throw InvalidInput("Output raw level must be 0–255.");
      return;
    case Control::mode:
      if (v != 0 && v != 1) throw InvalidInput("Mode must be 0 or 1.");
      return;
    default:
      return;
  }
}

}  // namespace

std::string_view name_of(ControlGroup group) { return group == ControlGroup::input ? "input" : "output"; }

std::string_view name_of(Control control) {
  for (const auto& c : CONTROLS) {
    if (c.control == control) return c.name;
  }
  return {};
}

// Decided by exclusion: a new integer control must be named here, or validate_change will demand a
// boolean for it and skip check_range.
bool is_switch(Control control) {
  return control != Control::gain && control != Control::level && control != Control::mode;
}

Json value_json(const Change& change) {
  if (is_switch(change.field)) return change.value != 0;
  return change.value;
}

Json change_request(const Change& change) {
  Json data = Json::object();
  data["group"] = name_of(change.group);
  data["field"] = name_of(change.field);
  if (change.field != Control::link) data["channel"] = change.channel;
  data["value"] = value_json(change);
  return data;
}

Change validate_change(const Json& data) {
  const auto control = control_named(member_or_null(data, "group"), member_or_null(data, "field"));
  if (!control) throw InvalidInput("Unsupported control.");

  Change change;
  change.group = control->group;
  change.field = control->control;
  // A channel sent along with a link is not looked at, and the field stays 0.
  if (change.field != Control::link) {
    auto channel = integer_value(member_or_null(data, "channel"));
    if (!channel || (*channel != 1 && *channel != 2)) throw InvalidInput("Channel must be 1 or 2.");
    change.channel = static_cast<int>(*channel);
  }
  const Json& value = member_or_null(data, "value");
  if (is_switch(change.field)) {
    if (!value.is_boolean()) throw InvalidInput("This control expects on or off.");
    change.value = value.get<bool>() ? 1 : 0;
  } else {
    auto v = integer_value(value);
    if (!v) throw InvalidInput("This control expects an integer.");
    // Checked while still a long long; the accepted bounds end at 255 or lower, so the narrowing
    // to int loses nothing.
    check_range(change.field, *v);
    change.value = static_cast<int>(*v);
  }
  return change;
}

}  // namespace lumivane
