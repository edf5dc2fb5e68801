#pragma once
// The JSON the service serves to the page, built apart from its lock and clocks: the state
// record with its event log, and the demo and offline meter reports. Times come in as
// arguments (wall-clock seconds for the record, monotonic seconds for the demo meters).

#include <cstddef>
#include <string>

#include "ui/common/json.hpp"

namespace lumivane {

inline constexpr std::size_t MAX_EVENTS = 30;

// The record a new service starts with; `now` is the demo's first `updated_at`.
Json initial_state(bool demo, double now);

// `state` with `age_seconds` added: now minus `updated_at`, or null while that is null or 0.
Json with_age(Json state, double now);

// Puts a new entry at the front of `events` and drops those beyond the newest MAX_EVENTS.
void add_event(Json& events, const std::string& text, const std::string& kind, double now);

// Four levels swinging with their own phases, in half decibels; `t` in monotonic seconds.
Json demo_meter_report(double t);

Json offline_meter_report(bool demo);

}  // namespace lumivane
