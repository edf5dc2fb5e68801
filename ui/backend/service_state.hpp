#pragma once
// The service's state record, typed: what the page polls, the device snapshot inside it and
// the event log. The JSON writers here are the one place that spells the members' names and
// their order.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ui/common/json.hpp"

namespace lumivane {

inline constexpr std::size_t MAX_EVENTS = 30;

struct InputRecord {
  int channel = 0;
  int gain = 0;  // dB
  bool phantom = false;
  bool hpf = false;
  bool pad = false;
  int mode = 0;  // 0 Mic, 1 Line

  bool operator==(const InputRecord&) const = default;
};

struct OutputRecord {
  int channel = 0;
  int level = 0;  // raw, 0 to 255
  bool mute = false;

  bool operator==(const OutputRecord&) const = default;
};

// Demo and device snapshots write their input records' members in different orders, so the
// order travels with the snapshot.
enum class InputMemberOrder {
  device,  // channel, gain, phantom, hpf, pad, mode
  demo,    // channel, gain, pad, phantom, hpf, mode
};

// The confirmed values of both channels and both links; channel 1 first.
struct DeviceSnapshot {
  std::array<InputRecord, 2> inputs;
  std::array<OutputRecord, 2> outputs;
  bool input_link = false;
  bool output_link = false;
  InputMemberOrder input_order = InputMemberOrder::device;

  bool operator==(const DeviceSnapshot&) const = default;
};

enum class EventKind { info, success, error };

struct EventEntry {
  double time = 0;  // wall-clock seconds
  std::string text;
  EventKind kind = EventKind::info;

  bool operator==(const EventEntry&) const = default;
};

// Absent members are null on the page.
struct ServiceState {
  bool connected = false;
  bool demo = false;
  std::optional<std::string> busy;  // the action running
  std::optional<std::string> error;
  std::optional<std::string> local_ip;
  std::optional<std::string> device_ip;
  std::optional<std::string> interface;
  std::optional<DeviceSnapshot> snapshot;
  std::optional<double> updated_at;  // wall-clock seconds
  std::vector<EventEntry> events;    // newest first, at most MAX_EVENTS
  std::vector<std::string> candidates;

  bool operator==(const ServiceState&) const = default;
};

// The record a new service starts with; `now` is the demo's first `updated_at`.
ServiceState initial_state(bool demo, double now);

// Puts `entry` at the front of `events` and drops those beyond the newest MAX_EVENTS.
void add_event(std::vector<EventEntry>& events, EventEntry entry);

// JSON forms, for nlohmann's conversions: Json(snapshot) and the like.
void to_json(Json& out, const DeviceSnapshot& snapshot);
void to_json(Json& out, const EventEntry& entry);
void to_json(Json& out, const ServiceState& state);

// The record as served: its members, then `age_seconds`, which is `now` minus `updated_at`,
// or null while that is absent or 0.
Json with_age(const ServiceState& state, double now);

}  // namespace lumivane
