// The backend in device mode against the simulated device, inside the private test network:
// host side 169.254.105.31 (dpro0), device side 169.254.217.249.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "tests/support/backend_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sse_client.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/json.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using sim::DeviceSimulator;
using sim::Fault;
using testing::Backend;
using testing::CONNECT_BODY;
using testing::DEVICE_IP;
using testing::error_of;
using testing::eventually;
using testing::HOST_IP;
using testing::TempDir;
constexpr const char* TIMEOUT_TEXT = "The device is taking longer than expected. Check its connection before retrying.";

std::vector<std::string> event_texts(const Json& state) {
  std::vector<std::string> texts;
  for (const auto& e : state["events"]) texts.push_back(e["text"]);
  return texts;
}

std::size_t write_frames(const DeviceSimulator& sim) {
  std::size_t n = 0;
  for (const auto& f : sim.frames()) n += f.size() == 28;
  return n;
}

class DeviceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<DeviceSimulator>(DEVICE_IP);
    backend_ = std::make_unique<Backend>(dir_.path() / "ready.json", std::vector<std::string>{});
    ASSERT_TRUE(backend_->start()) << backend_->child().err();
  }
  void TearDown() override {
    backend_->child().close_stdin();
    EXPECT_EQ(backend_->child().wait(15s), 0);
  }
  Json state() { return parse_json_text(backend_->get("/api/state").body); }
  Json meters() { return parse_json_text(backend_->get("/api/meters").body); }
  void connect() {
    auto r = backend_->post("/api/connect", CONNECT_BODY);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  TempDir dir_;
  std::unique_ptr<DeviceSimulator> sim_;
  std::unique_ptr<Backend> backend_;
};

TEST_F(DeviceMode, ConnectReadsEveryValueAndMetersFollowTheDevice) {
  sim_->set_value(0x04, 1, 8);   // gain 24 dB
  sim_->set_value(0x03, 2, 2);   // any non-zero phantom value is on
  sim_->set_value(0x08, 2, 1);   // Line
  sim_->set_value(0x07, 1, 200);
  sim_->set_value(0x09, 2, 1);   // outputs linked
  EXPECT_EQ(dump_json(meters()), R"({"valid": false, "demo": false, "status": "offline", "levels": null, "sequence": 0})");

  connect();
  Json s = state();
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["local_ip"], HOST_IP);
  EXPECT_EQ(s["device_ip"], DEVICE_IP);
  EXPECT_EQ(s["interface"], "dpro0");
  EXPECT_EQ(dump_json(s["snapshot"]),
            R"({"inputs": [{"channel": 1, "gain": 24, "phantom": false, "hpf": false, "pad": false, "mode": 0}, )"
            R"({"channel": 2, "gain": 0, "phantom": true, "hpf": false, "pad": false, "mode": 1}], )"
            R"("outputs": [{"channel": 1, "level": 200, "mute": false}, {"channel": 2, "level": 255, "mute": false}], )"
            R"("input_link": false, "output_link": true})");
  EXPECT_EQ(event_texts(s), std::vector<std::string>{"Connected to 169.254.217.249. Parameters read from device."});
  EXPECT_EQ(s["events"][0]["kind"], "success");
  EXPECT_EQ(meters()["status"], "waiting");

  sim_->start_meters(50, {36, 1, 180, 0});
  ASSERT_TRUE(eventually([&] { return meters()["status"] == "live"; }));
  Json m = meters();
  EXPECT_EQ(m["valid"], true);
  EXPECT_EQ(dump_json(m["levels"]), "[-18.0, -0.5, -90.0, 0.0]");
  EXPECT_LT(m["age_seconds"].get<double>(), 1.0);
  EXPECT_GT(m["sequence"].get<long long>(), 0);

  sim_->stop_meters();
  ASSERT_TRUE(eventually([&] { return meters()["status"] == "stale"; }));
  EXPECT_EQ(meters()["levels"], nullptr);

  // Polling re-reads the device every 1.5 s.
  sim_->set_value(0x04, 2, 22);
  ASSERT_TRUE(eventually([&] { return state()["snapshot"]["inputs"][1]["gain"] == 66; }));

  auto r = backend_->post("/api/disconnect", "{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(dump_json(meters()), R"({"valid": false, "demo": false, "status": "offline", "levels": null, "sequence": 0})");
  EXPECT_EQ(state()["snapshot"]["inputs"][1]["gain"], 66);  // last confirmed values stay
}

TEST_F(DeviceMode, EveryControlIsWrittenConfirmedAndMirrored) {
  connect();
  struct Case {
    const char* body;
    int parameter;
    std::vector<std::pair<int, int>> want;  // (channel, value) on the device afterwards
    const char* event;
  };
  const Case cases[] = {
      {R"({"group": "input", "field": "gain", "channel": 1, "value": 24})", 0x04, {{1, 8}, {2, 0}},
       "Input 1 \u00b7 gain \u2192 24 dB \u00b7 confirmed"},
      {R"({"group": "input", "field": "phantom", "channel": 2, "value": true})", 0x03, {{2, 1}, {1, 0}},
       "Input 2 \u00b7 phantom \u2192 On \u00b7 confirmed"},
      {R"({"group": "input", "field": "hpf", "channel": 1, "value": true})", 0x01, {{1, 1}},
       "Input 1 \u00b7 hpf \u2192 On \u00b7 confirmed"},
      {R"({"group": "input", "field": "mode", "channel": 1, "value": 1})", 0x08, {{1, 1}},
       "Input 1 \u00b7 mode \u2192 Line \u00b7 confirmed"},
      {R"({"group": "input", "field": "pad", "channel": 1, "value": true})", 0x02, {{1, 1}},
       "Input 1 \u00b7 pad \u2192 On \u00b7 confirmed"},
      {R"({"group": "output", "field": "mute", "channel": 1, "value": true})", 0x05, {{1, 1}, {2, 0}},
       "Output 1 \u00b7 mute \u2192 On \u00b7 confirmed"},
      {R"({"group": "output", "field": "level", "channel": 2, "value": 252})", 0x07, {{2, 252}, {1, 255}},
       "Output 2 \u00b7 level \u2192 -1.5 dB \u00b7 confirmed"},
      {R"({"group": "output", "field": "link", "value": true})", 0x09, {{2, 1}},
       "Output link \u2192 On \u00b7 confirmed"},
      // Linked now: channel 1 follows (mute and level were copied from channel 1 first).
      {R"({"group": "output", "field": "level", "channel": 2, "value": 200})", 0x07, {{1, 200}, {2, 200}},
       "Output 2 \u00b7 level \u2192 -27.5 dB \u00b7 confirmed"},
      {R"({"group": "input", "field": "link", "value": true})", 0x09, {{1, 1}}, "Input link \u2192 On \u00b7 confirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = backend_->post("/api/set", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    for (auto [channel, value] : c.want) EXPECT_EQ(sim_->value(c.parameter, channel), value) << "channel " << channel;
    Json s = parse_json_text(r.body);
    EXPECT_EQ(s["events"][0]["text"], c.event);
    EXPECT_EQ(s["busy"], nullptr);
  }
  // The input link copied input 1 (Line, PAD on, HPF on, gain 24) to input 2.
  Json input2 = state()["snapshot"]["inputs"][1];
  EXPECT_EQ(dump_json(input2), R"({"channel": 2, "gain": 24, "phantom": false, "hpf": true, "pad": true, "mode": 1})");
  EXPECT_EQ(state()["snapshot"]["outputs"][0]["mute"], true);
}

TEST_F(DeviceMode, RefusedChangesNeverReachTheDevice) {
  connect();
  const std::size_t writes_before = write_frames(*sim_);
  struct Case {
    const char* why;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"unknown group", R"({"group": "mixer", "field": "gain", "channel": 1, "value": 3})", "Unsupported control."},
      {"unknown field", R"({"group": "input", "field": "level", "channel": 1, "value": 3})", "Unsupported control."},
      {"channel 3", R"({"group": "input", "field": "gain", "channel": 3, "value": 3})", "Channel must be 1 or 2."},
      {"gain off the grid", R"({"group": "input", "field": "gain", "channel": 1, "value": 25})", "Gain must be 0–66 dB in 3 dB steps."},
      {"level 256", R"({"group": "output", "field": "level", "channel": 1, "value": 256})", "Output raw level must be 0–255."},
      {"10^30", R"({"group": "output", "field": "level", "channel": 1, "value": 1000000000000000000000000000000})", "Output raw level must be 0–255."},
      {"wrong type", R"({"group": "output", "field": "mute", "channel": 1, "value": 1})", "This control expects on or off."},
      {"missing members", R"({"group": "output"})", "Unsupported control."},
      {"PAD in Mic mode", R"({"group": "input", "field": "pad", "channel": 1, "value": true})",
       "PAD is available only in Line mode. Select Line for the affected inputs first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = backend_->post("/api/set", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.want);
  }
  // Linked inputs: input 1 is in Line, but its partner's Mic mode refuses the PAD.
  sim_->set_value(0x09, 1, 1);
  sim_->set_value(0x08, 1, 1);
  auto pad = backend_->post("/api/set", R"({"group": "input", "field": "pad", "channel": 1, "value": true})");
  EXPECT_EQ(pad.status, 400);
  EXPECT_EQ(error_of(pad), "PAD is available only in Line mode. Select Line for the affected inputs first.");
  EXPECT_EQ(write_frames(*sim_), writes_before);

  // Addresses that are not strict dotted quads never reach the network.
  const std::size_t connections = sim_->connections_accepted();
  for (const char* body : {R"({"local_ip": "169.254.105.31", "device_ip": "169.254.217.0249"})",
                           R"({"local_ip": "169.254.105.31", "device_ip": "169.254.217.256"})",
                           R"({"local_ip": "169.254.105.031", "device_ip": "169.254.217.249"})",
                           R"({"device_ip": "169.254.217.249"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(backend_->post("/api/connect", body).status, 400);
  }
  EXPECT_EQ(backend_->post("/api/connect", R"({"local_ip": "127.0.0.1", "device_ip": "169.254.217.249"})").status, 400);
  EXPECT_EQ(sim_->connections_accepted(), connections);
  EXPECT_EQ(state()["connected"], true);  // the running connection was left alone
}

// The backend's device logs its connection but no transmit line per frame sent.
TEST_F(DeviceMode, StandardOutputHoldsNoTransmitLine) {
  sim_->set_value(0x09, 1, 1);  // linked inputs: the set sends a mirrored write too
  connect();
  auto r = backend_->post("/api/set", R"({"group": "input", "field": "gain", "channel": 2, "value": 24})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sim_->value(0x04, 1), 8);
  backend_->child().close_stdin();
  ASSERT_EQ(backend_->child().wait(15s), 0);
  const std::string out = backend_->child().out();
  EXPECT_NE(out.find("\nCONNECTED\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("TX"), std::string::npos) << out;
}

TEST_F(DeviceMode, ADroppedEchoAnswers504WhileTheStateKeepsTheDevicesMessage) {
  connect();
  sim_->add_fault({Fault::Kind::no_echo, 0x04, 1, 0, 1});
  auto r = backend_->post("/api/set", R"({"group": "input", "field": "gain", "channel": 1, "value": 30})");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(error_of(r), TIMEOUT_TEXT);
  Json s = state();
  EXPECT_EQ(s["error"], "No DPRO confirmation for parameter 0x04, channel 1");
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["busy"], nullptr);
  // The re-read shows what the device really holds: it applied the write without echoing.
  EXPECT_EQ(s["snapshot"]["inputs"][0]["gain"], 30);
  EXPECT_EQ(event_texts(s)[0], "No DPRO confirmation for parameter 0x04, channel 1");
  // The next successful poll clears the error.
  ASSERT_TRUE(eventually([&] { return state()["error"].is_null(); }));
}

TEST_F(DeviceMode, AReadBackMismatchIsAFailureAndTheReReadShowsTheTruth) {
  connect();
  sim_->add_fault({Fault::Kind::readback, 0x05, 2, 0, 1});
  auto r = backend_->post("/api/set", R"({"group": "output", "field": "mute", "channel": 2, "value": true})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "DPRO readback mismatch: requested 1, received 0");
  EXPECT_EQ(state()["snapshot"]["outputs"][1]["mute"], true);
}

TEST_F(DeviceMode, LostConnectionIsNoticedAndReconnectWorks) {
  // As the user who has turned reconnecting by itself off finds it.
  ASSERT_EQ(backend_->post("/api/settings", R"({"revision": 0, "settings": {"interface": null, "device": null, )"
                                            R"("safes": [], "channel_names": {}, "preset_order": [], )"
                                            R"("auto_reconnect": false}})").status, 200);
  connect();
  sim_->close_connections();
  ASSERT_TRUE(eventually([&] { return state()["connected"] == false; }));
  Json s = state();
  EXPECT_EQ(s["events"][0]["text"], "Connection lost. Displaying the last confirmed values.");
  EXPECT_EQ(s["error"], "The device connection was lost. Reconnect to continue.");
  EXPECT_FALSE(s["snapshot"].is_null());
  EXPECT_EQ(meters()["status"], "offline");

  auto r = backend_->post("/api/set", R"({"group": "output", "field": "mute", "channel": 2, "value": true})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "Connect to a device before changing parameters.");
  // Once a connection has existed, a refused set still ends in the lost-connection story.
  EXPECT_EQ(event_texts(state())[0], "Connection lost. Displaying the last confirmed values.");
  EXPECT_EQ(event_texts(state())[1], "Connect to a device before changing parameters.");

  connect();
  EXPECT_EQ(state()["connected"], true);
  EXPECT_EQ(sim_->connections_accepted(), 2u);
}

TEST_F(DeviceMode, AFailedConnectLeavesNoSnapshotAndNoLostConnectionEvent) {
  connect();
  // Nothing listens on the host's own address: refused at once.
  auto r = backend_->post("/api/connect", R"({"local_ip": "169.254.105.31", "device_ip": "169.254.105.31"})");
  EXPECT_EQ(r.status, 409);
  Json s = state();
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["snapshot"], nullptr);
  EXPECT_EQ(s["updated_at"], nullptr);
  EXPECT_EQ(s["device_ip"], HOST_IP);
  EXPECT_EQ(s["error"], error_of(r));
  EXPECT_EQ(event_texts(s).size(), 2u);  // connected, then the failure; no lost-connection event
  // The device sees the old connection's close only when its own loop gets to it.
  EXPECT_TRUE(eventually([&] { return sim_->connections_open() == 0u; }));
}

TEST_F(DeviceMode, ASecondPostWhileAJobRunsIsRefusedAsBusy) {
  connect();
  sim_->add_fault({Fault::Kind::delay, 0x03, 1, 800, 1});
  std::thread slow([&] {
    auto r = backend_->post("/api/set", R"({"group": "input", "field": "phantom", "channel": 1, "value": true})");
    EXPECT_EQ(r.status, 200) << r.body;
  });
  ASSERT_TRUE(eventually([&] { return state()["busy"] == "set"; }));
  auto r = backend_->post("/api/refresh", "{}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "Another operation is in progress. Please wait.");
  slow.join();
  EXPECT_EQ(state()["error"], nullptr);  // the refusal touched neither error nor the log
}

// A desktop shell may start the backend with any PATH, macOS apps typically without the sbin
// folders where ifconfig lives; the backend sets its own, so the host's interfaces are listed.
TEST(BackendPath, ListsTheHostsInterfacesWhateverPathItWasStartedWith) {
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
  };
  const Case cases[] = {
      {"a PATH without the sbin folders", {"/usr/bin/env", "PATH=/usr/bin:/bin"}},
      {"a PATH of nothing useful", {"/usr/bin/env", "PATH=/nonexistent"}},
      {"no PATH at all", {"/usr/bin/env", "-u", "PATH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Backend backend(dir.path() / "ready.json", {}, "backend_entry", c.wrapper);
    ASSERT_TRUE(backend.start()) << backend.child().err();
    const Json config = parse_json_text(backend.get("/api/config").body);
    Json host_side;
    for (const auto& i : config["interfaces"]) {
      if (i["name"] == "dpro0") host_side = i;
    }
    EXPECT_EQ(host_side["ip"], HOST_IP) << dump_json(config);
    EXPECT_EQ(backend.child().out().find("ERROR running ifconfig"), std::string::npos) << backend.child().out();
    backend.child().close_stdin();
    EXPECT_EQ(backend.child().wait(15s), 0);
  }
}

// The pushed meters follow the device's frames, and a silent device turns the pushed status
// stale by time alone, with no poll asking.
TEST_F(DeviceMode, MeterFramesArePushedAndASilentDeviceTurnsThePushedStatusStale) {
  testing::SseClient stream(backend_->port());
  ASSERT_TRUE(stream.next_of("state", 5s));
  connect();
  sim_->start_meters(50, {36, 1, 180, 0});
  std::vector<Json> live;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (live.size() < 25 && std::chrono::steady_clock::now() < deadline) {
    const auto event = stream.next_of("meters", 2s);
    if (!event) break;
    Json m = parse_json_text(event->data);
    if (m["status"] == "live") live.push_back(m);
  }
  ASSERT_EQ(live.size(), 25u);
  for (const Json& m : live) {
    EXPECT_EQ(dump_json(m["levels"]), "[-18.0, -0.5, -90.0, 0.0]");
    EXPECT_EQ(m["peak"], m["levels"]);
  }
  // One frame per device frame at most: sequences only grow.
  for (std::size_t i = 1; i < live.size(); ++i) {
    EXPECT_GT(live[i]["sequence"].get<long long>(), live[i - 1]["sequence"].get<long long>());
  }

  sim_->stop_meters();
  std::optional<Json> stale;
  const auto stale_deadline = std::chrono::steady_clock::now() + 5s;
  while (!stale && std::chrono::steady_clock::now() < stale_deadline) {
    const auto event = stream.next_of("meters", 3s);
    if (!event) break;
    Json m = parse_json_text(event->data);
    if (m["status"] == "stale") stale = m;
  }
  ASSERT_TRUE(stale) << "no stale status pushed";
  EXPECT_EQ((*stale)["levels"], nullptr);
  EXPECT_EQ((*stale)["peak"], nullptr);

  ASSERT_EQ(backend_->post("/api/disconnect", "{}").status, 200);
  const auto offline = stream.next_of("meters", 3s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(parse_json_text(offline->data)["status"], "offline");
}

// The device goes away and comes back: the service connects again by itself, tells each
// waiting attempt on the stream, and a page that opens meanwhile hears of it at once.
TEST_F(DeviceMode, ALostDeviceIsConnectedAgainByItselfWhenItIsBack) {
  testing::SseClient stream(backend_->port());
  ASSERT_TRUE(stream.next_of("state", 5s));
  // The next reconnect news on `from` with this status and attempt.
  auto news_of = [](testing::SseClient& from, const char* status, int attempt) -> std::optional<Json> {
    for (;;) {
      const auto event = from.next_of("reconnect", 10s);
      if (!event) return std::nullopt;
      Json n = parse_json_text(event->data);
      if (n["status"] == status && n["attempt"] == attempt) return n;
    }
  };
  connect();
  sim_.reset();
  const auto first = news_of(stream, "waiting", 1);
  ASSERT_TRUE(first) << "no reconnect news";
  EXPECT_EQ((*first)["device_ip"], DEVICE_IP);
  EXPECT_EQ((*first)["local_ip"], HOST_IP);
  EXPECT_LE((*first)["in_seconds"].get<double>(), 1.0);
  EXPECT_EQ(state()["connected"], false);

  // Attempts fail while nothing answers, each a step further off.
  const auto second = news_of(stream, "waiting", 2);
  ASSERT_TRUE(second);
  EXPECT_GT((*second)["in_seconds"].get<double>(), 1.0);
  testing::SseClient late(backend_->port());
  const auto told = late.next_of("reconnect", 5s);
  ASSERT_TRUE(told) << "a new page hears of the waiting attempt at once";
  EXPECT_EQ(parse_json_text(told->data)["attempt"], 2);

  sim_ = std::make_unique<DeviceSimulator>(DEVICE_IP);
  ASSERT_TRUE(eventually([&] { return state()["connected"] == true; }, 15s));
  EXPECT_EQ(event_texts(state())[0], "Connected to 169.254.217.249. Parameters read from device.");
  EXPECT_TRUE(news_of(stream, "idle", 0));
  EXPECT_EQ(sim_->connections_accepted(), 1u);
}

TEST_F(DeviceMode, TheReconnectRouteHurriesOrStopsTheWaitingAttempt) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    std::string want;  // the error, or the status of the news
  };
  const Case refused[] = {
      {"nothing waits to be hurried", R"({"action": "now"})", 409, "No reconnect attempt is waiting."},
      {"an order it does not know", R"({"action": "later"})", 400, "action must be \"now\" or \"stop\"."},
      {"no order", "{}", 400, "action must be \"now\" or \"stop\"."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = backend_->post("/api/reconnect", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), c.want);
  }
  EXPECT_EQ(testing::post(backend_->port(), "/api/reconnect", "not-the-token", R"({"action": "stop"})").status, 403);

  connect();
  sim_->close_connections();
  ASSERT_TRUE(eventually([&] { return state()["connected"] == false; }));
  // Stopped before its first attempt, nothing tries again.
  auto r = backend_->post("/api/reconnect", R"({"action": "stop"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json_text(r.body)["status"], "stopped");
  EXPECT_EQ(backend_->post("/api/refresh", "{}").status, 409);
  EXPECT_EQ(sim_->connections_accepted(), 1u);

  connect();
  sim_->close_connections();
  ASSERT_TRUE(eventually([&] { return state()["connected"] == false; }));
  r = backend_->post("/api/reconnect", R"({"action": "now"})");
  // Hurried, or already under way if its second came first.
  ASSERT_TRUE(r.status == 200 || error_of(r) == "No reconnect attempt is waiting.") << r.body;
  ASSERT_TRUE(eventually([&] { return state()["connected"] == true; }, 10s));
  EXPECT_EQ(sim_->connections_accepted(), 3u);
}

// The settings folder shared by one backend and the next, as the same user's would be.
TEST_F(DeviceMode, ARestartedBackendConnectsAgainOnlyToADeviceThatWasConnected) {
  connect();
  backend_->child().close_stdin();
  ASSERT_EQ(backend_->child().wait(15s), 0);
  EXPECT_EQ(sim_->connections_accepted(), 1u);

  backend_ = std::make_unique<Backend>(dir_.path() / "ready.json", std::vector<std::string>{});
  ASSERT_TRUE(backend_->start()) << backend_->child().err();
  ASSERT_TRUE(eventually([&] { return state()["connected"] == true; }, 10s)) << "no click needed";
  EXPECT_EQ(state()["device_ip"], DEVICE_IP);
  EXPECT_EQ(sim_->connections_accepted(), 2u);

  // Let go by the user, the device stays let go at the next start.
  ASSERT_EQ(backend_->post("/api/disconnect", "{}").status, 200);
  backend_->child().close_stdin();
  ASSERT_EQ(backend_->child().wait(15s), 0);
  backend_ = std::make_unique<Backend>(dir_.path() / "ready.json", std::vector<std::string>{});
  ASSERT_TRUE(backend_->start()) << backend_->child().err();
  // A job the worker runs after anything due at its start.
  EXPECT_EQ(backend_->post("/api/refresh", "{}").status, 409);
  EXPECT_EQ(state()["connected"], false);
  EXPECT_EQ(sim_->connections_accepted(), 2u);
}

// The standalone launcher shares the lifetime code: stopped with Ctrl+C and started again on
// its port, it is connected again before anyone asks.
TEST(LauncherRestart, TheDeviceIsConnectedAgainWithoutAClick) {
  DeviceSimulator sim(DEVICE_IP);
  TempDir dir;
  const std::vector<std::string> env = {"LUMIVANE_DATA_DIR=" + (dir.path() / "data").string()};
  auto launch = [&](const std::string& port) {
    auto child = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{testing::build_path("lumivane"), "--port", port}, env);
    EXPECT_TRUE(child->wait_for_output("Press Ctrl+C to stop.\n", 10s)) << child->err();
    return child;
  };
  auto first = launch("0");
  const std::string out = first->out();
  const int port = std::stoi(out.substr(out.find("http://127.0.0.1:") + 17));
  const std::string token = parse_json_text(testing::get(port, "/api/config").body)["token"];
  ASSERT_EQ(testing::post(port, "/api/connect", token, CONNECT_BODY).status, 200);
  first->signal(SIGINT);
  ASSERT_EQ(first->wait(10s), 0);

  auto second = launch(std::to_string(port));
  EXPECT_TRUE(eventually([&] { return parse_json_text(testing::get(port, "/api/state").body)["connected"] == true; },
                         10s));
  EXPECT_EQ(sim.connections_accepted(), 2u);
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(10s), 0);
}

}  // namespace
}  // namespace lumivane
