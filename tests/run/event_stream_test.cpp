// `/api/events` on the real server with real clients on loopback, in demo mode: what a new
// stream gets at once, a change seen as it is confirmed, the bound on streams, a client that
// stops reading, and the server's close ending every stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/sse_client.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/json.hpp"
#include "ui/run/web_front_end.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using testing::SseClient;
using testing::SseEvent;

// The set most tests here post. Channel 1 in the request is index 0 of the snapshot's inputs,
// where the confirmed value is looked for.
constexpr const char* GAIN_24 = R"({"group": "input", "field": "gain", "channel": 1, "value": 24})";

// Each test gets a front end of its own, served on a background thread. The port is read back from
// the front end and the token from its configuration answer, so tests depend on no fixed number
// and may end the server early through end_server().
class EventStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    front_end_ = std::make_unique<WebFrontEnd>(true, DeviceFactory{}, 0);
    port_ = front_end_->port();
    // serve() holds its thread until a stop is requested. Kept as a future, so that end_server()
    // can put a bound on the wait for its return.
    serving_ = std::async(std::launch::async, [this] { front_end_->serve(); });
    // Posts carry this token. Getting it also shows that the server is answering before the test
    // body begins.
    token_ = parse_json_text(testing::get(port_, "/api/config").body)["token"];
  }
  void TearDown() override { end_server(); }
  // Works once and then does nothing: a test may call it itself, and TearDown() calls it again on
  // an empty pointer.
  void end_server() {
    if (!front_end_) return;
    // stop_request() gives back a callable; the second pair of parentheses is what asks for the
    // stop.
    front_end_->stop_request()();
    // On a timeout the assertion leaves the function here, so the front end is not destroyed while
    // serve() is still running in it.
    ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
    front_end_.reset();
  }
  testing::HttpResponse post(const std::string& target, const std::string& body) {
    return testing::post(port_, target, token_, body);
  }

  // Declared before serving_ and so destroyed after it: the future of std::async waits in its
  // destructor for serve() to return, and serve() needs the front end until then.
  std::unique_ptr<WebFrontEnd> front_end_;
  int port_ = 0;
  std::future<void> serving_;
  std::string token_;
};

TEST_F(EventStreams, TheHeadAndTheCurrentStateComeAtOnce) {
  SseClient stream(port_);
  ASSERT_TRUE(stream.read_head());
  const std::string& head = stream.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  // The line breaks on both sides make this match a whole header line, not a piece of a longer
  // value.
  EXPECT_NE(head.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << head;
  for (const char* fixed : {"Server: ", "Date: ", "Cache-Control: no-store", "X-Content-Type-Options: nosniff",
                            "Content-Security-Policy: default-src 'self'"}) {
    EXPECT_NE(head.find(fixed), std::string::npos) << fixed;
  }
  // A stream has no length known in advance, so the head must not announce one.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  const auto first = stream.next(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "state");
  // Looked up once the first event has been read, so the reconnect delay has to arrive no later
  // than the state.
  EXPECT_NE(stream.fields_seen().find("retry: 2000\n"), std::string::npos);
  // The same record /api/state gives, its age included.
  Json pushed = parse_json_text(first->data);
  Json polled = parse_json_text(testing::get(port_, "/api/state").body);
  // The two ages were counted at different moments. Without them both texts must agree exactly,
  // order of keys included.
  pushed.erase("age_seconds");
  polled.erase("age_seconds");
  EXPECT_EQ(dump_json(pushed), dump_json(polled));
  const auto meters = stream.next(2s);
  ASSERT_TRUE(meters);
  EXPECT_EQ(meters->type, "meters");
  // A demo service starts connected: its levels, and a peak that is the levels themselves.
  Json m = parse_json_text(meters->data);
  EXPECT_EQ(m["status"], "demo");
  EXPECT_EQ(m["peak"], m["levels"]);
}

TEST_F(EventStreams, AWrongHostIsRefusedLikeAnyOtherGet) {
  // The port is the right one, so the name alone is the reason for the 403.
  SseClient stream(port_, "evil.example:" + std::to_string(port_));
  ASSERT_TRUE(stream.read_head());
  EXPECT_EQ(stream.status(), 403);
}

TEST_F(EventStreams, AConfirmedSetArrivesAsStateAndLogAndDemoMetersFlow) {
  SseClient stream(port_);
  ASSERT_TRUE(stream.next_of("state"));
  ASSERT_EQ(post("/api/connect", "{}").status, 200);
  const auto report = stream.next_of("meters", 5s);
  ASSERT_TRUE(report);
  Json m = parse_json_text(report->data);
  EXPECT_EQ(m["status"], "demo");
  EXPECT_EQ(m["peak"].size(), 4u);

  const auto answer = post("/api/set", GAIN_24);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // State and log entry may come in either order, with meters between them, so the loop gathers
  // both before anything is compared.
  std::optional<Json> gain_state, entry;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((!gain_state || !entry) && std::chrono::steady_clock::now() < deadline) {
    const auto event = stream.next(1s);
    // A second without an event is no failure; the five-second deadline decides.
    if (!event) continue;
    Json data = parse_json_text(event->data);
    // The stream may still carry states from before the set, so a state counts only once it shows
    // the value asked for.
    if (event->type == "state" && data["snapshot"]["inputs"][0]["gain"] == 24) gain_state = data;
    if (event->type == "log") entry = data;
  }
  ASSERT_TRUE(gain_state) << "the set's state record";
  ASSERT_TRUE(entry) << "the set's log entry";
  // The streamed entry and the first event in the answer to the post must tell the same thing.
  EXPECT_EQ((*entry)["text"], parse_json_text(answer.body)["events"][0]["text"]);
  EXPECT_EQ((*entry)["source"], "page");
  EXPECT_EQ((*entry)["kind"], "success");
}

TEST_F(EventStreams, The33rdStreamIsRefusedUntilOneCloses) {
  std::vector<std::unique_ptr<SseClient>> streams;
  // Reading each head before opening the next stream makes sure that all 32 are held by the server
  // when one more is asked for.
  for (int i = 0; i < 32; ++i) {
    streams.push_back(std::make_unique<SseClient>(port_));
    ASSERT_TRUE(streams.back()->read_head()) << i;
    ASSERT_EQ(streams.back()->status(), 200) << i;
  }
  // A refusal is an ordinary finite answer with a JSON body, so the plain client can read it.
  const auto refused = testing::get(port_, "/api/events");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_FALSE(parse_json_text(refused.body).value("error", "").empty()) << refused.body;
  // Other answers are still served beside 32 streams.
  EXPECT_EQ(testing::get(port_, "/api/state").status, 200);

  // Destroying the client hangs up, but the server notices in its own time; hence the repeated
  // tries, each with a fresh connection that is closed again when the try ends.
  streams.pop_back();
  EXPECT_TRUE(lumivane::testing::eventually([&] {
    SseClient again(port_);
    return again.read_head() && again.status() == 200;
  }));
}

// A socket whose receive buffer is as small as the system allows, connected before it is
// shrunk no further: it stands for a client that has stopped reading.
FileDescriptor stalled_stream(int port) {
  FileDescriptor fd = open_socket(SOCK_STREAM);
  int small = 1024;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // The blank line completes the request, so the server begins a stream that nobody reads.
  testing::send_some(fd, "GET /api/events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  return fd;
}

TEST_F(EventStreams, AClientThatStopsReadingDelaysNeitherAnotherStreamNorASet) {
  ASSERT_EQ(post("/api/connect", "{}").status, 200);
  std::vector<FileDescriptor> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(stalled_stream(port_));
  // Fill what the stalled streams can hold: log entries and states of many sets.
  for (int i = 0; i < 40; ++i) {
    // Even rounds ask for 30 and odd ones for 24, so each set differs from the one before it.
    const auto r = post("/api/set", i % 2 ? GAIN_24 : R"({"group": "input", "field": "gain", "channel": 1, "value": 30})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  SseClient reader(port_);
  ASSERT_TRUE(reader.next_of("state", 2s));
  // Demo meters come at 20 Hz: twenty frames in well under the bound, with the stalled
  // clients still held open.
  int frames = 0;
  // At 20 Hz twenty frames take about one second; the bound of five leaves room for a loaded
  // machine.
  const auto start = std::chrono::steady_clock::now();
  while (frames < 20 && reader.next_of("meters", 2s)) ++frames;
  EXPECT_EQ(frames, 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(post("/api/set", GAIN_24).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(reader.next_of("log", 2s));
}

TEST_F(EventStreams, ClosingTheServerEndsEveryStreamPromptly) {
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<SseClient>(port_));
    // A received state proves that the stream is running, not merely accepted, when the server
    // closes.
    ASSERT_TRUE(streams.back()->next_of("state", 2s));
  }
  FileDescriptor stalled = stalled_stream(port_);
  const auto start = std::chrono::steady_clock::now();
  // The time measured covers the return of serve() and the destruction of the front end, with one
  // client that reads nothing among the streams.
  end_server();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (auto& stream : streams) EXPECT_TRUE(stream->ends_within(3s));
}

TEST_F(EventStreams, ThePolledAnswersStayAsTheyWere) {
  // A stream is held open meanwhile, so that fields added for streams would show if they leaked
  // into the polled answers.
  SseClient stream(port_);
  const Json meters = parse_json_text(testing::get(port_, "/api/meters").body);
  std::vector<std::string> meter_keys;
  for (const auto& [key, value] : meters.items()) meter_keys.push_back(key);
  // Compared as a list in order: an extra key, a missing one and a changed order all fail.
  EXPECT_EQ(meter_keys, (std::vector<std::string>{"valid", "demo", "status", "sequence", "levels"})) << "no peak";
  ASSERT_TRUE(stream.next_of("state", 2s));
  const auto answer = post("/api/set", GAIN_24);
  Json body = parse_json_text(answer.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "demo", "busy", "error", "local_ip", "device_ip", "interface",
                                            "snapshot", "updated_at", "events", "candidates", "age_seconds"}));
  EXPECT_EQ(parse_json_text(answer.body)["events"][0].size(), 3u) << "no source in the polled log";
}

}  // namespace
}  // namespace lumivane
