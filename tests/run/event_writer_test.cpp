// The bytes of the event stream: no line break in what is sent can end an event early or
// start another, and a delivery becomes its events in order.

#include "ui/run/event_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// A reader of the stream takes LF, CR and CRLF each as one line end, and an empty line as the end
// of the event. So every break in the data has to open another data line. In "a\n\rb" the LF ends
// the line "a" and the CR ends an empty one, which gives three data lines; "a\r\nb" gives two.
TEST(EventWriter, EveryLineBreakStartsANewDataLine) {
  struct Case {
    std::string name;
    std::string type;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one line of JSON", "state", R"({"a": 1})", "event: state\ndata: {\"a\": 1}\n\n"},
      {"empty data is still an event", "gap", "", "event: gap\ndata: \n\n"},
      {"LF", "log", "a\nb", "event: log\ndata: a\ndata: b\n\n"},
      {"CR alone", "log", "a\rb", "event: log\ndata: a\ndata: b\n\n"},
      {"CRLF is one break", "log", "a\r\nb", "event: log\ndata: a\ndata: b\n\n"},
      {"LFCR is two", "log", "a\n\rb", "event: log\ndata: a\ndata: \ndata: b\n\n"},
      {"a blank line inside never ends the event", "log", "a\n\nevent: x", "event: log\ndata: a\ndata: \ndata: event: x\n\n"},
      {"a break at the end", "log", "a\n", "event: log\ndata: a\ndata: \n\n"},
      {"breaks in the type are dropped", "st\r\nate", "x", "event: state\ndata: x\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sse_event(c.type, c.data), c.want);
  }
}

// A comment is a line that starts with a colon. A break inside it would turn the rest into a line
// of its own, so breaks are dropped: "a\nb\r\nc" becomes "abc". The retry field takes a bare
// number of milliseconds.
TEST(EventWriter, CommentsAndRetryAreOneLineEach) {
  EXPECT_EQ(sse_comment("keep-alive"), ": keep-alive\n\n");
  EXPECT_EQ(sse_comment("a\nb\r\nc"), ": abc\n\n");
  EXPECT_EQ(sse_retry(2000ms), "retry: 2000\n\n");
}

TEST(EventWriter, ADeliveryBecomesGapLogStateMetersInThatOrder) {
  Delivery d;
  d.gap = true;
  // The line break in this text has to come out escaped by the JSON, so that the entry stays on
  // one data line.
  d.log.push_back({EventEntry{12.5, "Line one\nLine two", EventKind::success}, "page"});
  // An entry without a source still has the key, written as null.
  d.log.push_back({EventEntry{13, "Lost", EventKind::error}, std::nullopt});
  auto state = std::make_shared<ServiceState>(initial_state(false, 0));
  state->updated_at = 100.0;
  d.state = state;
  Json report = parse_json_text(R"({"valid": true, "levels": [-1.5, -2.0, -90.0, 0.0], "status": "live"})");
  // The first peak, -0.5, differs from its level, -1.5, so the expected bytes show that the peak
  // comes from the frame and not from the report. It is added as the last key.
  d.meters = MeterFrame{report, std::vector<double>{-0.5, -2.0, -90.0, 0.0}};
  // The second argument is the moment of writing: 102.5 less the update time of 100.0 gives the
  // age of 2.5 checked below.
  const std::string bytes = delivery_events(d, 102.5);
  const std::string state_json = dump_json(with_age(*state, 102.5));
  EXPECT_EQ(bytes, "event: gap\ndata: {}\n\n"
                   "event: log\ndata: {\"time\": 12.5, \"text\": \"Line one\\nLine two\", \"kind\": \"success\", \"source\": \"page\"}\n\n"
                   "event: log\ndata: {\"time\": 13.0, \"text\": \"Lost\", \"kind\": \"error\", \"source\": null}\n\n"
                   "event: state\ndata: " + state_json + "\n\n"
                   "event: meters\ndata: {\"valid\": true, \"levels\": [-1.5, -2.0, -90.0, 0.0], \"status\": \"live\", "
                   "\"peak\": [-0.5, -2.0, -90.0, 0.0]}\n\n");
  EXPECT_NE(state_json.find("\"age_seconds\": 2.5"), std::string::npos) << state_json;

  Delivery offline;
  // A frame without peaks gives a null peak, not a missing key.
  offline.meters = MeterFrame{parse_json_text(R"({"valid": false, "levels": null})"), std::nullopt};
  EXPECT_EQ(delivery_events(offline, 0), "event: meters\ndata: {\"valid\": false, \"levels\": null, \"peak\": null}\n\n");
  // A delivery with nothing in it gives no bytes at all, not an empty event.
  EXPECT_EQ(delivery_events(Delivery{}, 0), "");

  // The revisions are filled in with settings first, but presets are written first: the order of
  // the events is fixed by the writer. Each carries just its number.
  Delivery store;
  store.settings_revision = 7;
  store.presets_revision = 12;
  store.gap = true;
  EXPECT_EQ(delivery_events(store, 0), "event: gap\ndata: {}\n\n"
                                       "event: presets\ndata: {\"revision\": 12}\n\n"
                                       "event: settings\ndata: {\"revision\": 7}\n\n");
}

// The reconnect news comes after the state it goes with and before the meters, with the
// seconds left counted at the moment it is written.
TEST(EventWriter, ReconnectNewsSitsBetweenStateAndMeters) {
  Delivery d;
  d.state = std::make_shared<ServiceState>(initial_state(false, 0));
  // Due at 110.0 and written at 106.0, so 4.0 seconds are left.
  d.reconnect = ReconnectNews{ReconnectStatus::waiting, 110.0, 3, ReconnectTarget{"169.254.105.31", "169.254.217.249"}};
  d.meters = MeterFrame{parse_json_text(R"({"valid": false, "levels": null})"), std::nullopt};
  const std::string bytes = delivery_events(d, 106.0);
  const auto state_at = bytes.find("event: state\n");
  const auto news_at = bytes.find("event: reconnect\ndata: {\"status\": \"waiting\", \"next_at\": 110.0, "
                                  "\"in_seconds\": 4.0, \"attempt\": 3, \"local_ip\": \"169.254.105.31\", "
                                  "\"device_ip\": \"169.254.217.249\"}\n\n");
  const auto meters_at = bytes.find("event: meters\n");
  // Checked before the order, because npos is the largest position: missing news would pass the
  // first comparison below.
  ASSERT_NE(news_at, std::string::npos) << bytes;
  EXPECT_LT(state_at, news_at);
  EXPECT_LT(news_at, meters_at);
}

}  // namespace
}  // namespace lumivane
