/*
 * Formats server-sent events as text and joins the parts of a Delivery into one string.
 * delivery_events builds the JSON of each part that is present and leaves the framing to
 * sse_event. Absent parts add nothing, so a delivery without parts gives an empty string.
 */
#include "ui/run/event_writer.hpp"

#include <fmt/format.h>

namespace lumivane {
namespace {

// `text` with every CR and LF taken out.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace

std::string sse_event(std::string_view type, std::string_view data) {
  std::string out = "event: " + one_line(type) + "\n";
  std::size_t start = 0;
  for (;;) {
    // Each pass writes one data line and the last runs when no break is left, so "a\r\nb" gives
    // two lines and empty data still gives one.
    const std::size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    // Skips the LF of a CRLF pair, which would otherwise count as a second break and add an empty
    // data line.
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  return out;
}

std::string sse_comment(std::string_view text) { return ": " + one_line(text) + "\n\n"; }

std::string sse_retry(std::chrono::milliseconds wait) { return fmt::format("retry: {}\n\n", wait.count()); }

std::string delivery_events(const Delivery& delivery, double now) {
  std::string out;
  if (delivery.gap) out += sse_event("gap", "{}");
  for (const LogItem& item : delivery.log) {
    Json entry = item.entry;
    // A missing source is written as null, so the key is there in each log event.
    entry["source"] = item.source ? Json(*item.source) : Json(nullptr);
    out += sse_event("log", dump_json(entry));
  }
  if (delivery.state) out += sse_event("state", dump_json(with_age(*delivery.state, now)));
  if (delivery.reconnect) out += sse_event("reconnect", dump_json(to_json(*delivery.reconnect, now)));
  if (delivery.meters) {
    Json report = delivery.meters->report;
    report["peak"] = delivery.meters->peak ? Json(*delivery.meters->peak) : Json(nullptr);
    out += sse_event("meters", dump_json(report));
  }
  const auto revision_event = [&out](const char* name, const std::optional<std::int64_t>& revision) {
    if (revision) out += sse_event(name, dump_json(Json{{"revision", *revision}}));
  };
  revision_event("presets", delivery.presets_revision);
  revision_event("settings", delivery.settings_revision);
  return out;
}

}  // namespace lumivane
