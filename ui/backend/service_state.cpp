/*
 * Builds the starting state record, keeps its event log bounded and turns the record into JSON.
 * The writers nest: the state's writer reaches those of the snapshot and of each event through
 * Json conversions, and the aged form adds one computed member to that result. Nothing here takes
 * a lock or reads a clock, so callers pass the time in and guard what they share.
 */
#include "ui/backend/service_state.hpp"

#include <utility>

#include "ui/backend/demo_changes.hpp"

namespace lumivane {
namespace {

// Both branches write the same three switches; only pad moves, ahead of phantom for a demo
// snapshot and behind hpf for a device one.
Json input_json(const InputRecord& input, InputMemberOrder order) {
  Json out = Json::object();
  out["channel"] = input.channel;
  out["gain"] = input.gain;
  if (order == InputMemberOrder::demo) {
    out["pad"] = input.pad;
    out["phantom"] = input.phantom;
    out["hpf"] = input.hpf;
  } else {
    out["phantom"] = input.phantom;
    out["hpf"] = input.hpf;
    out["pad"] = input.pad;
  }
  out["mode"] = input.mode;
  return out;
}

Json output_json(const OutputRecord& output) {
  Json out = Json::object();
  out["channel"] = output.channel;
  out["level"] = output.level;
  out["mute"] = output.mute;
  return out;
}

const char* kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::success:
      return "success";
    case EventKind::error:
      return "error";
    // Leaves the switch for the final return, which also gives a value outside the enumerators a
    // name.
    case EventKind::info:
      break;
  }
  return "info";
}

template <class T>
Json or_null(const std::optional<T>& value) {
  // A present snapshot goes through its own to_json; an absent value still yields a member,
  // holding null.
  return value ? Json(*value) : Json();
}

}  // namespace

ServiceState initial_state(bool demo, double now) {
  ServiceState state;
  state.connected = demo;
  state.demo = demo;
  if (demo) {
    state.local_ip = DEMO_LOCAL_IP;
    state.device_ip = DEMO_DEVICE_IP;
    state.interface = DEMO_INTERFACE;
    state.snapshot = demo_snapshot();
    state.updated_at = now;
  }
  return state;
}

void add_event(std::vector<EventEntry>& events, EventEntry entry) {
  events.insert(events.begin(), std::move(entry));
  // With 30 entries held, the new one makes 31 and the oldest, at index 30, goes.
  if (events.size() > MAX_EVENTS) events.erase(events.begin() + MAX_EVENTS, events.end());
}

void to_json(Json& out, const DeviceSnapshot& snapshot) {
  Json inputs = Json::array();
  for (const auto& input : snapshot.inputs) inputs.push_back(input_json(input, snapshot.input_order));
  Json outputs = Json::array();
  for (const auto& output : snapshot.outputs) outputs.push_back(output_json(output));
  out = Json::object();
  out["inputs"] = std::move(inputs);
  out["outputs"] = std::move(outputs);
  out["input_link"] = snapshot.input_link;
  out["output_link"] = snapshot.output_link;
}

void to_json(Json& out, const EventEntry& entry) {
  out = Json::object();
  out["time"] = entry.time;
  out["text"] = entry.text;
  out["kind"] = kind_name(entry.kind);
}

void to_json(Json& out, const ServiceState& state) {
  Json events = Json::array();
  for (const auto& entry : state.events) events.push_back(Json(entry));
  out = Json::object();
  out["connected"] = state.connected;
  out["demo"] = state.demo;
  out["busy"] = or_null(state.busy);
  out["error"] = or_null(state.error);
  out["local_ip"] = or_null(state.local_ip);
  out["device_ip"] = or_null(state.device_ip);
  out["interface"] = or_null(state.interface);
  out["snapshot"] = or_null(state.snapshot);
  out["updated_at"] = or_null(state.updated_at);
  out["events"] = std::move(events);
  out["candidates"] = Json(state.candidates);
}

Json with_age(const ServiceState& state, double now) {
  // Parentheses matter: with braces the library may wrap the record in a one-element array.
  Json out(state);
  const bool dated = state.updated_at && *state.updated_at != 0.0;
  out["age_seconds"] = dated ? Json(now - *state.updated_at) : Json();
  return out;
}

}  // namespace lumivane
