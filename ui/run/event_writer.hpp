#pragma once
// Server-Sent Events as bytes: single events, comments, the retry hint, and everything a
// subscriber's delivery turns into. No sockets here.

#include <chrono>
#include <string>
#include <string_view>

#include "ui/backend/publisher.hpp"

namespace lumivane {

// "event: <type>\n", one "data: " line per line of `data`, then the blank line that ends the
// event. Line breaks (CR, LF or CRLF) inside `data` start a new data line, so the receiver
// gets `data` back with LF breaks; any in `type` are dropped. No break in either can end the
// event early or start another.
std::string sse_event(std::string_view type, std::string_view data);

// A comment line that the receiver ignores; line breaks in `text` are dropped.
std::string sse_comment(std::string_view text);

// How long the receiver waits before coming back after the stream ends.
std::string sse_retry(std::chrono::milliseconds wait);

// The events of one delivery, in this order: `gap`, then `log` entries (each with its
// `source`), then `state` with its age at wall-clock `now`, then `reconnect` with the
// seconds left at `now`, then `meters` with its `peak`,
// then `presets` and `settings` with the store's new revision.
std::string delivery_events(const Delivery& delivery, double now);

}  // namespace lumivane
