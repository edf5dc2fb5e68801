/*
 * Builds the page's JSON from plain arguments: a starting record, its event log and two meter
 * reports that need no device. The functions share no state; the log is changed in place, while
 * the aged record is a changed copy.
 */
#include "ui/backend/state_record.hpp"

#include <cmath>

#include "ui/backend/demo_changes.hpp"

namespace lumivane {

Json initial_state(bool demo, double now) {
  Json state = Json::object();
  state["connected"] = demo;
  state["demo"] = demo;
  state["busy"] = nullptr;
  state["error"] = nullptr;
  state["local_ip"] = demo ? Json(DEMO_LOCAL_IP) : Json();
  state["device_ip"] = demo ? Json(DEMO_DEVICE_IP) : Json();
  state["interface"] = demo ? Json(DEMO_INTERFACE) : Json();
  state["snapshot"] = demo ? demo_snapshot() : Json();
  state["updated_at"] = demo ? Json(now) : Json();
  state["events"] = Json::array();
  state["candidates"] = Json::array();
  return state;
}

Json with_age(Json state, double now) {
  const Json& updated = state["updated_at"];
  // The type is tested first because get<double>() throws on null.
  if (updated.is_number() && updated.get<double>() != 0.0) {
    // The right side is evaluated before the member is inserted, so `updated` is read while its
    // reference still holds.
    state["age_seconds"] = now - updated.get<double>();
  } else {
    state["age_seconds"] = nullptr;
  }
  return state;
}

void add_event(Json& events, const std::string& text, const std::string& kind, double now) {
  Json entry = Json::object();
  entry["time"] = now;
  entry["text"] = text;
  entry["kind"] = kind;
  events.insert(events.begin(), std::move(entry));
  while (events.size() > MAX_EVENTS) events.erase(events.end() - 1);
}

Json demo_meter_report(double t) {
  Json report = Json::object();
  report["valid"] = true;
  report["demo"] = true;
  report["status"] = "demo";
  // Counts tenths of a second, cut towards zero: t = 12.34 gives 123.
  report["sequence"] = static_cast<long long>(t * 10);
  Json levels = Json::array();
  for (int i = 0; i < 4; ++i) {
    // Stays within -47 to -9, each channel one radian ahead of the one before. At t = 0, channel 1
    // gets -12.01, which rounds to -12.0.
    double level = -28.0 + 19.0 * std::sin(2.0 * t + i);
    levels.push_back(std::nearbyint(2.0 * level) / 2.0);  // ties to even
  }
  report["levels"] = std::move(levels);
  return report;
}

Json offline_meter_report(bool demo) {
  Json report = Json::object();
  report["valid"] = false;
  report["demo"] = demo;
  report["status"] = "offline";
  report["levels"] = nullptr;
  report["sequence"] = 0;
  return report;
}

}  // namespace lumivane
