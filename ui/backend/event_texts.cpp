/*
 * Composes log entries from plain values and keeps no state. change_event puts a label in front of
 * the text from value_display, which leaves levels to level_display.
 */
#include "ui/backend/event_texts.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace lumivane {
namespace {

std::string value_display(const Change& c) {
  switch (c.field) {
    case Control::gain:
      return fmt::format("{} dB", c.value);
    case Control::mode:
      return c.value == 0 ? "Mic" : "Line";
    case Control::level:
      return level_display(c.value) + " dB";
    // Covers the switches, links included.
    default:
      return c.value != 0 ? "On" : "Off";
  }
}

}  // namespace

std::string connected_event(const std::string& device_ip) {
  return "Connected to " + device_ip + ". Parameters read from device.";
}

std::string discovery_event(std::size_t found) {
  return fmt::format("Discovery found {} control endpoint(s).", found);
}

std::string level_display(int raw) {
  // Counts half decibels below raw 255, which keeps the arithmetic in integers: 253 gives -2,
  // shown as "-1".
  const int twice = raw - 255;
  if (twice % 2 == 0) return fmt::format("{}", twice / 2);
  // The sign is written separately because integer division would lose it: raw 254 gives -1, whose
  // half truncates to 0, yet the text must be "-0.5".
  return fmt::format("{}{}.5", twice < 0 ? "-" : "", std::abs(twice) / 2);
}

std::string change_event(const Change& change, bool demo) {
  const std::string_view group = change.group == ControlGroup::input ? "Input" : "Output";
  const std::string label = change.field == Control::link
                                ? fmt::format("{} link", group)
                                : fmt::format("{} {} \u00b7 {}", group, change.channel, name_of(change.field));
  return label + " \u2192 " + value_display(change) + (demo ? " \u00b7 demo" : " \u00b7 confirmed");
}

}  // namespace lumivane
