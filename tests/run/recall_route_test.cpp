// POST /api/recall through the real server and a real client, with the service in device mode
// against the simulated device inside the private test network (host side 169.254.105.31,
// device side 169.254.217.249), and in demo mode for the refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/backend/controller_service.hpp"
#include "ui/backend/preset_store.hpp"
#include "ui/common/json.hpp"
#include "ui/metering/metered_device.hpp"
#include "ui/run/http_server.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::Fault;
// The handler is built with this token and Served::post sends the same one, so no refusal below
// comes from a token that does not match.
constexpr const char* TOKEN = "recall-route-token";
constexpr const char* BUSY = "Another operation is in progress. Please wait.";
// The top-level error of a recall that ends in 504. The device's own message goes into
// failed.message and the state's error, and the tests check that the two texts differ.
constexpr const char* TIMEOUT_TEXT = "The device is taking longer than expected. Check its connection before retrying.";

// Every control away from the simulator's start (all off, Mic, gain 0, levels 255): thirteen
// sets, the mutes going on first, input 2's PAD by its own set (a lowering the link's copy may
// not make after the gain rose), input 2's 48V and gain raised by the copy.
constexpr const char* FULL_VALUES = R"({"inputs": [
    {"channel": 1, "mode": 1, "pad": true, "phantom": true, "hpf": true, "gain": 30},
    {"channel": 2, "mode": 1, "pad": true, "phantom": true, "hpf": true, "gain": 30}],
  "outputs": [{"channel": 1, "mute": true, "level": 200}, {"channel": 2, "mute": true, "level": 200}],
  "input_link": true, "output_link": true})";
// The order is part of what is checked. Input 2 has no set of its own for HPF, 48V or gain,
// because input.link, sent after all the input sets, copies them from input 1.
const char* const FULL_PLAN[] = {"output.1.mute", "output.2.mute", "output.1.level",  "output.2.level", "input.1.mode",
                                 "input.2.mode",  "input.1.hpf",   "input.1.pad",     "input.2.pad",    "input.1.phantom",
                                 "input.1.gain",  "input.link",    "output.link"};

// An empty response body leaves body as a null Json, so a test can still look at the status.
struct Answer {
  int status = 0;
  Json body;
};

// Keeps the order of the steps, so a comparison with a list of names checks the order of a plan
// and not just its members.
std::vector<std::string> controls_of(const Json& steps) {
  std::vector<std::string> out;
  for (const Json& s : steps) out.push_back(s["control"]);
  return out;
}

// One server over a store in a folder of its own, as one run of the program has.
class Served {
 public:
  // mkdtemp writes the chosen name into the buffer it is given, hence the local string and its
  // non-const data(). Port 0 lets the system pick a free port, which post() asks the server for.
  // The thread starts last because it uses server_ at once.
  explicit Served(std::shared_ptr<ControllerService> service) : service_(std::move(service)) {
    std::string pattern = (fs::temp_directory_path() / "lumivane-recall-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    server_ = std::make_unique<HttpServer>(0, make_handler(service_, TOKEN, std::make_shared<PresetStore>(folder_)));
    loop_ = std::thread([this] { server_->serve_forever(); });
  }
  // The order matters: shutdown() makes serve_forever() return, and without it join() would wait
  // for ever. The service closes once the loop has ended, and the folder goes last. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~Served() {
    server_->shutdown();
    loop_.join();
    service_->close();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  Answer post(const std::string& target, const std::string& body) const {
    auto r = testing::post(server_->port(), target, TOKEN, body);
    return {r.status, r.body.empty() ? Json() : parse_json_text(r.body)};
  }
  // Reads the service directly, not over HTTP, so it adds no request of its own while a test looks
  // at a running recall.
  Json state() const { return service_->snapshot(); }
  // Saves the full preset as "Full" under `safes` and channel names.
  void save_full(const std::string& settings = R"({"interface": null, "device": null, "safes": [],
      "channel_names": {}, "preset_order": []})") const {
    // FULL_VALUES is spliced in as raw JSON text, so the preset's closing brace is added after it.
    const std::string preset = std::string(R"({"name": "Full", "saved_at": "2026-01-31T18:30:00Z", "device": null, "values": )") +
                               FULL_VALUES + "}";
    // A failing ASSERT leaves this helper and not the test that called it; the test then runs on
    // without the preset or the settings.
    ASSERT_EQ(post("/api/presets/save", R"({"revision": 0, "preset": )" + preset + "}").status, 200);
    ASSERT_EQ(post("/api/settings", R"({"revision": 0, "settings": )" + settings + "}").status, 200);
  }

 private:
  std::shared_ptr<ControllerService> service_;
  fs::path folder_;
  std::unique_ptr<HttpServer> server_;
  std::thread loop_;
};

// Both members of DeviceLines are left empty, and each call of the factory makes a new
// MeteredDevice for the pair of addresses it is given.
DeviceFactory silent_devices() {
  return [](const std::string& local_ip, const std::string& device_ip) {
    return std::make_shared<MeteredDevice>(local_ip, device_ip, DeviceLines{.progress = {}, .transmit = {}});
  };
}

class RecallDevice : public ::testing::Test {
 protected:
  void connect() { ASSERT_EQ(served_.post("/api/connect", testing::CONNECT_BODY).status, 200); }
  // Gives the raw number the simulator holds, not the preset's unit: gain counts in steps of 3 dB,
  // so 30 dB reads as 10 and 12 dB as 4. Parameter 0x09 holds the links, the input link under
  // channel 1 and the output link under channel 2. The -1 for a missing value matches none of the
  // expected numbers.
  int value(int parameter, int channel) const { return sim_.value(parameter, channel).value_or(-1); }
  // A frame of 28 bytes is a write; frames of other sizes are not counted. The count runs from the
  // last clear_frames(), so a test that wants the writes of one recall clears first.
  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& f : sim_.frames()) n += f.size() == 28;
    return n;
  }

  // Declared before served_, so the simulator is up before the service and is destroyed after it.
  sim::DeviceSimulator sim_{testing::DEVICE_IP};
  Served served_{ControllerService::create(false, silent_devices())};
};

TEST_F(RecallDevice, AFullRecallIsConfirmedSetBySetAndReadOnceAtTheEnd) {
  served_.save_full();
  connect();
  // A dry run needs no phantom_agreed, even though this plan switches 48V on.
  const Answer dry = served_.post("/api/recall", R"({"preset": "Full", "dry_run": true})");
  ASSERT_EQ(dry.status, 200) << dump_json(dry.body);
  EXPECT_EQ(controls_of(dry.body["plan"]), std::vector<std::string>(std::begin(FULL_PLAN), std::end(FULL_PLAN)));
  // One row for each control, changing or not: five for each of two inputs, two for each of two
  // outputs, and two links make 16, against 13 steps in the plan.
  EXPECT_EQ(dry.body["rows"].size(), 16u);

  // Drops the frames of connecting and of the dry run, so the counts below belong to the recall
  // alone.
  sim_.clear_frames();
  const Answer done = served_.post("/api/recall", R"({"preset": "Full", "phantom_agreed": true})");
  ASSERT_EQ(done.status, 200) << dump_json(done.body);
  // Compares whole steps and not just control names, so the recall must have done exactly what the
  // dry run announced.
  EXPECT_EQ(done.body["applied"], dry.body["plan"]);
  EXPECT_EQ(done.body["failed"], nullptr);
  EXPECT_EQ(done.body["not_applied"], Json::array());
  EXPECT_EQ(done.body["changed_meanwhile"], Json::array());
  EXPECT_FALSE(done.body.contains("error"));
  const Json& state = done.body["state"];
  EXPECT_EQ(state["busy"], nullptr);
  EXPECT_EQ(state["error"], nullptr);
  EXPECT_EQ(state["snapshot"]["inputs"][1]["gain"], 30);
  EXPECT_EQ(state["snapshot"]["outputs"][1]["level"], 200);
  EXPECT_EQ(state["snapshot"]["output_link"], true);
  // The device holds the preset: gain 30 dB is 10, every switch on, Line, levels 200.
  for (int ch = 1; ch <= 2; ++ch) {
    for (int p : {0x01, 0x02, 0x03, 0x05, 0x08}) EXPECT_EQ(value(p, ch), 1) << p << "/" << ch;
    EXPECT_EQ(value(0x04, ch), 10);
    EXPECT_EQ(value(0x07, ch), 200);
    EXPECT_EQ(value(0x09, ch), 1);
  }
  // From the first set's link read to the last set's read-back, only what the thirteen confirmed
  // writes cost (3 for a channel, 5 for a PAD, 17 and 8 for the links): no re-read between
  // sets. The new snapshot above can only have come from the read at the end.
  const auto frames = sim_.frames();
  // Starts past the last index so that the first write found replaces it through std::min; last
  // simply keeps the latest write.
  std::size_t first = frames.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() != 28) continue;
    first = std::min(first, i);
    last = i;
  }
  // Eight parameters on two channels are 16 values. One read of each, then the first set's link
  // read, puts the first write at index 17 or later.
  ASSERT_GE(first, 17u);
  // The 3 turns the distance between two writes into a count of frames: one for counting both
  // ends, one for the link read before the first write and one for the read-back after the last.
  // The right side is 27 + 10 + 25 = 62 frames for 9 + 2 + 2 = 13 sets.
  EXPECT_EQ(last - first + 3, 3u * 9 + 5 * 2 + 17 + 8);
  std::vector<std::string> texts;
  for (const Json& e : state["events"]) texts.push_back(e["text"]);
  // Events come newest first, so texts[i] belongs to FULL_PLAN[12 - i]: texts[2] is step 10, input
  // 1's gain, and texts[12] is step 0, output 1's mute. Older events may follow, hence at least
  // 13.
  ASSERT_GE(texts.size(), 13u);
  // More writes than sets: the nine channel sets write once each, and the other 11 writes fall to
  // the two PADs and the two links.
  EXPECT_EQ(writes(), 20u);
  EXPECT_EQ(texts[0], "Output link \u2192 On \u00b7 confirmed");
  EXPECT_EQ(texts[2], "Input 1 \u00b7 gain \u2192 30 dB \u00b7 confirmed");
  EXPECT_EQ(texts[8], "Input 1 \u00b7 mode \u2192 Line \u00b7 confirmed");
  EXPECT_EQ(texts[12], "Output 1 \u00b7 mute \u2192 On \u00b7 confirmed");

  // Nothing differs from the preset any more, so no step is sent, and 48V that is already on needs
  // no agreement.
  const Answer again = served_.post("/api/recall", R"({"preset": "Full"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["applied"], Json::array());
}

TEST_F(RecallDevice, AFaultStopsTheRecallAtThatSetAndReportsIt) {
  served_.save_full();
  connect();
  // Every read of input 1's gain answers 0, so its write of 10 fails its read-back.
  sim_.add_fault({Fault::Kind::readback, 0x04, 1, 0, 0});
  const Answer r = served_.post("/api/recall", R"({"preset": "Full", "phantom_agreed": true})");
  // A read-back that contradicts the write gives 409; a write whose echo is wrong or missing gives
  // 504, as the next tests show.
  ASSERT_EQ(r.status, 409) << dump_json(r.body);
  const std::string message = "DPRO readback mismatch: requested 10, received 0";
  EXPECT_EQ(r.body["error"], message);
  EXPECT_EQ(controls_of(r.body["applied"]),
            (std::vector<std::string>{"output.1.mute", "output.2.mute", "output.1.level", "output.2.level", "input.1.mode",
                                      "input.2.mode", "input.1.hpf", "input.1.pad", "input.2.pad", "input.1.phantom"}));
  // The message speaks in raw steps (10) while from, to and device_holds are in the preset's unit
  // (30 dB). Comparing the dumped text also fixes the order of the members.
  EXPECT_EQ(dump_json(r.body["failed"]),
            R"({"control": "input.1.gain", "from": 0, "to": 30, "message": ")" + message + R"(", "device_holds": 0})");
  EXPECT_EQ(controls_of(r.body["not_applied"]), (std::vector<std::string>{"input.link", "output.link"}));
  EXPECT_EQ(r.body["changed_meanwhile"], Json::array());
  EXPECT_EQ(r.body["state"]["error"], message);
  EXPECT_EQ(r.body["state"]["busy"], nullptr);
  EXPECT_EQ(r.body["state"]["connected"], true);
  EXPECT_EQ(r.body["state"]["events"][0]["text"], message);
  EXPECT_EQ(value(0x09, 1), 0);  // nothing after the failed set was sent
  EXPECT_EQ(value(0x09, 2), 0);
}

TEST_F(RecallDevice, AFailedSetSaysWhatTheDeviceHoldsAfterItAndWhatWasHeld) {
  struct Case {
    const char* name;
    Fault fault;
    std::string failed;
    Json holds;  // the device took the value though it never confirmed it
  };
  // After its kind, a fault names the parameter and the channel; the fourth field depends on the
  // kind. Here the device echoes 9 where 10 was written, yet stores the 10, so it holds 30 dB. The
  // mute is the first step of the plan, so that case stops with nothing applied.
  const Case cases[] = {
      {"a wrong echo", {Fault::Kind::echo_value, 0x04, 1, 9, 0}, "input.1.gain", 30},
      {"no echo at all", {Fault::Kind::no_echo, 0x05, 1, 0, 0}, "output.1.mute", true},
  };
  served_.save_full();
  connect();
  // Each case starts from the simulator's start values again, so from this plan.
  const std::string body = R"({"preset": "Full", "phantom_agreed": true, "leave_out": ["input.1.hpf"])";
  // body has no closing brace yet, so the dry run can append its flag and the real recall below
  // just the brace.
  const Answer dry = served_.post("/api/recall", body + R"(, "dry_run": true})");
  ASSERT_EQ(dry.status, 200) << dump_json(dry.body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's fault has to go first, or it would stop the recall before this case's
    // own fault is reached.
    sim_.clear_faults();
    // This changes the device behind the service's back while it is connected. The recall must
    // read the device before it plans: a plan made from the first case's leftovers would find
    // output 1 already muted and miss the step that the second case expects to fail.
    for (int p : {0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x09}) {
      for (int ch = 1; ch <= 2; ++ch) sim_.set_value(p, ch, 0);
    }
    for (int ch = 1; ch <= 2; ++ch) sim_.set_value(0x07, ch, 255);
    sim_.add_fault(c.fault);
    const Answer r = served_.post("/api/recall", body + "}");
    ASSERT_EQ(r.status, 504) << dump_json(r.body);
    EXPECT_EQ(r.body["failed"]["control"], c.failed);
    EXPECT_EQ(r.body["failed"]["device_holds"], c.holds);
    EXPECT_NE(r.body["failed"]["message"], TIMEOUT_TEXT);
    EXPECT_EQ(r.body["held"], Json::array({"input.1.hpf"}));
    // Taken by the device, so it did not change meanwhile.
    EXPECT_EQ(r.body["changed_meanwhile"], Json::array());
    // Each planned step ends in one place: applied, the single failed one, or not_applied. The
    // sizes therefore add up to the plan wherever the recall stops.
    EXPECT_EQ(r.body["applied"].size() + 1 + r.body["not_applied"].size(), dry.body["plan"].size());
  }
}

TEST_F(RecallDevice, ATimeOutIsAnswered504WithTheDevicesOwnMessageInTheState) {
  served_.save_full();
  connect();
  sim_.add_fault({Fault::Kind::no_echo, 0x03, 1, 0, 0});
  // Leaving out input 1's PAD takes input 2's PAD out of the plan as well, so the 48V step comes
  // straight after input 1's HPF.
  const Answer r = served_.post("/api/recall", R"({"preset": "Full", "leave_out": ["input.1.pad"], "phantom_agreed": true})");
  ASSERT_EQ(r.status, 504) << dump_json(r.body);
  EXPECT_EQ(r.body["error"], TIMEOUT_TEXT);
  EXPECT_EQ(r.body["failed"]["control"], "input.1.phantom");
  const Json& own = r.body["failed"]["message"];
  ASSERT_TRUE(own.is_string());
  EXPECT_NE(own, TIMEOUT_TEXT);
  EXPECT_EQ(r.body["state"]["error"], own);
  EXPECT_EQ(controls_of(r.body["applied"]), (std::vector<std::string>{"output.1.mute", "output.2.mute", "output.1.level",
                                                                       "output.2.level", "input.1.mode", "input.1.hpf"}));
}

TEST_F(RecallDevice, WhileARecallRunsADryRunSendsNothingAndOtherJobsAreRefused) {
  served_.save_full();
  connect();
  // Output 1's level answers 2 s late: the recall waits on it with nothing else to send.
  sim_.add_fault({Fault::Kind::delay, 0x07, 1, 2000, 0});
  // The future from std::async waits in its destructor, so even an ASSERT that leaves the test
  // early lets the recall end before the fixture is destroyed.
  auto recall = std::async(std::launch::async,
                           [&] { return served_.post("/api/recall", R"({"preset": "Full", "phantom_agreed": true})"); });
  // Byte 14 of a write is the parameter and byte 16 the channel, so this looks for the write of
  // output 1's level.
  const auto level_written = [&] {
    for (const auto& f : sim_.frames()) {
      if (f.size() == 28 && f[14] == 0x07 && f[16] == 0x01) return true;
    }
    return false;
  };
  // The frame count may be taken only once this write is out; earlier, the recall would still be
  // sending. The requests from here to the second busy check have to fit into the 2 s delay, or
  // the recall's next frames would upset the comparison.
  ASSERT_TRUE(testing::eventually(level_written, 30s));
  ASSERT_EQ(served_.state()["busy"], "recall");
  const std::size_t frames = sim_.frame_count();

  const Answer dry = served_.post("/api/recall", R"({"preset": "Full", "dry_run": true})");
  EXPECT_EQ(dry.status, 200) << dump_json(dry.body);
  EXPECT_TRUE(dry.body.contains("plan"));
  const Answer set = served_.post("/api/set", R"({"group": "input", "field": "gain", "channel": 2, "value": 3})");
  EXPECT_EQ(set.status, 409);
  EXPECT_EQ(dump_json(set.body), R"({"error": ")" + std::string(BUSY) + "\"}");
  // It carries no phantom_agreed, yet gets the busy answer and not the 48V refusal: a running job
  // is what a new recall is told about first.
  const Answer second = served_.post("/api/recall", R"({"preset": "Full"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(dump_json(second.body), R"({"error": ")" + std::string(BUSY) + "\"}");
  EXPECT_EQ(sim_.frame_count(), frames);
  EXPECT_EQ(served_.state()["busy"], "recall");

  // Puts a limit on the wait, since get() alone would block for as long as the recall takes.
  ASSERT_EQ(recall.wait_for(60s), std::future_status::ready);
  const Answer done = recall.get();
  EXPECT_EQ(done.status, 200) << dump_json(done.body);
  EXPECT_EQ(done.body["applied"].size(), std::size(FULL_PLAN));
}

TEST_F(RecallDevice, SafesFromTheSettingsAndLeftOutControlsStayAsTheyAre) {
  served_.save_full(R"({"interface": null, "device": null, "safes": ["preamps"], "channel_names": {"input.1": "Kick"},
      "preset_order": []})");
  // Set before connecting, so the first read of the device already finds it.
  sim_.set_value(0x04, 2, 4);  // input 2 at 12 dB, where input 1 is at 0
  connect();
  const Answer dry = served_.post("/api/recall", R"({"preset": "Full", "leave_out": ["output.1.mute"], "dry_run": true})");
  ASSERT_EQ(dry.status, 200) << dump_json(dry.body);
  // The input link would copy over input 2's safe preamp settings, so it waits for a tick.
  EXPECT_EQ(controls_of(dry.body["plan"]),
            (std::vector<std::string>{"output.1.level", "output.2.level", "input.1.mode", "input.2.mode", "input.1.hpf",
                                      "input.2.hpf", "output.link"}));
  std::map<std::string, std::string> status;
  for (const Json& row : dry.body["rows"]) status[row["control"]] = row["status"];
  EXPECT_EQ(status["input.1.gain"], "safe");
  EXPECT_EQ(status["input.link"], "left out");
  // Row 0 is the input link's, and it uses the channel name from the settings for input 1. Only
  // gain is listed because input 1's 48V is safe and stays off, the same as input 2's, so copying
  // it would change nothing.
  EXPECT_EQ(dry.body["rows"][0]["warning"],
            "Linking copies Kick onto Input 2 and would change safe controls: Input 2 \u00b7 gain 12 \u2192 0 dB. "
            "Tick this row to link anyway.");
  // With output 1's mute left out, a set of output 2's mute would be overwritten by the output
  // link, so it is dropped too. Output 2's level has its own step in the plan although its row
  // says the link copies it: it is lowered first, and the copy then brings the same 200.
  EXPECT_EQ(status["output.1.mute"], "left out");
  EXPECT_EQ(status["output.2.mute"], "follows the link");
  EXPECT_EQ(status["output.2.level"], "copied by the link");

  // No phantom_agreed is needed, because 48V is safe on both inputs and this recall switches it on
  // nowhere.
  const Answer done = served_.post("/api/recall", R"({"preset": "Full", "leave_out": ["output.1.mute"]})");
  ASSERT_EQ(done.status, 200) << dump_json(done.body);
  EXPECT_EQ(done.body["applied"], dry.body["plan"]);
  EXPECT_EQ(value(0x04, 1), 0);  // gain: safe
  EXPECT_EQ(value(0x04, 2), 4);
  EXPECT_EQ(value(0x09, 1), 0);  // the link that would have copied over it
  EXPECT_EQ(value(0x03, 1), 0);  // 48V: safe
  EXPECT_EQ(value(0x05, 1), 0);  // mute: left out
  EXPECT_EQ(value(0x05, 2), 0);  // copied from output 1 by the link
  EXPECT_EQ(value(0x07, 2), 200);
}

TEST_F(RecallDevice, TicksTakeInASafeControlAndTheLinkThatCopiesOverSafes) {
  served_.save_full(R"({"interface": null, "device": null, "safes": ["preamps"], "channel_names": {},
      "preset_order": []})");
  sim_.set_value(0x04, 2, 4);  // input 2 at 12 dB, where input 1 is at 0
  connect();
  // Shared by the dry run and the real recall, so that the applied steps can be compared with the
  // plan.
  const std::string ticks = R"("leave_out": ["output.1.mute"], "include": ["input.link", "input.1.phantom"])";
  const Answer dry = served_.post("/api/recall", R"({"preset": "Full", "dry_run": true, )" + ticks + "}");
  ASSERT_EQ(dry.status, 200) << dump_json(dry.body);
  // Input 2's gain comes down from 12 dB to input 1's 0 by its own set, well before the link. With
  // the link back in the plan, input 2's HPF has no step of its own, unlike in the test above.
  EXPECT_EQ(controls_of(dry.body["plan"]),
            (std::vector<std::string>{"output.1.level", "output.2.level", "input.2.gain", "input.1.mode", "input.1.hpf",
                                      "input.1.phantom", "input.link", "output.link"}));
  std::map<std::string, Json> rows;
  for (const Json& row : dry.body["rows"]) rows[row["control"]] = row;
  EXPECT_EQ(rows["input.link"]["status"], "changes");
  // Ticked, the row keeps its warning but loses the hint to tick it. 48V is listed now because
  // input 1's was included: it goes on there, and the link carries it to input 2.
  EXPECT_EQ(rows["input.link"]["warning"],
            "Linking copies Input 1 onto Input 2 and would change safe controls: Input 2 \u00b7 48V Off \u2192 On; "
            "Input 2 \u00b7 gain 12 \u2192 0 dB.");
  EXPECT_EQ(rows["input.1.phantom"]["status"], "changes");
  EXPECT_EQ(rows["input.1.gain"]["status"], "safe");
  EXPECT_EQ(rows["input.2.gain"]["status"], "copied by the link");
  EXPECT_EQ(rows["input.2.gain"]["note"], "Preamps safe, but the link copies Input 1 onto it");
  EXPECT_EQ(rows["output.1.mute"]["status"], "left out");

  const Answer done = served_.post("/api/recall", R"({"preset": "Full", "phantom_agreed": true, )" + ticks + "}");
  ASSERT_EQ(done.status, 200) << dump_json(done.body);
  EXPECT_EQ(done.body["applied"], dry.body["plan"]);
  EXPECT_EQ(value(0x09, 1), 1);  // the ticked link
  EXPECT_EQ(value(0x03, 2), 1);  // 48V: ticked on input 1, copied to input 2
  EXPECT_EQ(value(0x04, 1), 0);  // gain: safe, and the link copies input 1's
  EXPECT_EQ(value(0x04, 2), 0);
  EXPECT_EQ(value(0x05, 1), 0);  // mute: left out
}

TEST_F(RecallDevice, FortyEightVoltsGoOnOnlyWhenTheRecallSaysItWasAgreed) {
  served_.save_full();
  connect();
  sim_.clear_frames();
  const Answer refused = served_.post("/api/recall", R"({"preset": "Full"})");
  EXPECT_EQ(refused.status, 409);
  // The message names both inputs although the plan has a 48V step for input 1 alone: what the
  // link copies counts as switching on too.
  EXPECT_EQ(dump_json(refused.body), R"({"error": "This recall switches 48V on for inputs 1 and 2. Confirm it first."})");
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(served_.state()["busy"], nullptr);
  // An explicit false is treated like a missing phantom_agreed.
  const Answer declined = served_.post("/api/recall", R"({"preset": "Full", "phantom_agreed": false})");
  EXPECT_EQ(declined.status, 409);
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(value(0x03, 1), 0);
  EXPECT_EQ(value(0x03, 2), 0);

  const Answer agreed = served_.post("/api/recall", R"({"preset": "Full", "phantom_agreed": true})");
  ASSERT_EQ(agreed.status, 200) << dump_json(agreed.body);
  EXPECT_EQ(value(0x03, 1), 1);
  EXPECT_EQ(value(0x03, 2), 1);
}

// Demo mode gets an empty device factory, and its tests post a recall without connecting first.
class RecallDemo : public ::testing::Test {
 protected:
  Served served_{ControllerService::create(true, {})};
};

TEST_F(RecallDemo, RecallsUnderTheDemoRules) {
  const Answer r =
      served_.post("/api/recall", std::string(R"({"values": )") + FULL_VALUES + R"(, "phantom_agreed": true})");
  ASSERT_EQ(r.status, 200) << dump_json(r.body);
  EXPECT_EQ(r.body["failed"], nullptr);
  const Json& s = r.body["state"]["snapshot"];
  // The demo snapshot keeps its own member order.
  EXPECT_EQ(dump_json(s["inputs"][1]),
            R"({"channel": 2, "gain": 30, "pad": true, "phantom": true, "hpf": true, "mode": 1})");
  EXPECT_EQ(s["outputs"][1]["level"], 200);
  EXPECT_EQ(r.body["state"]["events"][0]["text"], "Input link \u2192 On \u00b7 demo");
  // Eight steps were applied, so events[6] belongs to applied[1]. Level 200 lies 55 steps below
  // 255, and at half a dB a step that is -27.5 dB.
  EXPECT_EQ(r.body["state"]["events"][6]["text"], "Output 1 \u00b7 level \u2192 -27.5 dB \u00b7 demo");
  // Input 1 starts in Mic with 48V on at 24 dB, the outputs linked: the mute goes on first,
  // each PAD by its own set in Line, the gain rises last and the link copies it.
  EXPECT_EQ(controls_of(r.body["applied"]),
            (std::vector<std::string>{"output.1.mute", "output.1.level", "input.1.mode", "input.2.mode", "input.1.pad",
                                      "input.2.pad", "input.1.gain", "input.link"}));
}

TEST_F(RecallDemo, FortyEightVoltsOnAnywhereNeedsTheAgreement) {
  // The demo starts with 48V on for input 1 and off for input 2, the inputs unlinked.
  auto values = [](bool phantom_1, bool phantom_2, bool linked) {
    // When linked, input 2 takes input 1's gain of 24 instead of 18, so the values describe two
    // equal inputs.
    return std::string(R"({"inputs": [
        {"channel": 1, "mode": 0, "pad": false, "phantom": )") + (phantom_1 ? "true" : "false") +
           R"(, "hpf": true, "gain": 24},
        {"channel": 2, "mode": 0, "pad": false, "phantom": )" + (phantom_2 ? "true" : "false") +
           R"(, "hpf": true, "gain": )" + (linked ? "24" : "18") + R"(}],
      "outputs": [{"channel": 1, "mute": false, "level": 252}, {"channel": 2, "mute": false, "level": 252}],
      "input_link": )" + (linked ? "true" : "false") + R"(, "output_link": true})";
  };
  struct Case {
    std::string why;
    std::string body;
    int status;
    std::string error;
  };
  // The order matters. Refusals and the dry run leave 48V on for input 1, so the messages name
  // input 2 alone. The last case is really carried out and switches 48V off; placed earlier, it
  // would make the later messages name both inputs.
  const std::vector<Case> cases = {
      {"48V set on for input 2", R"({"values": )" + values(true, true, false) + "}", 409,
       "This recall switches 48V on for input 2. Confirm it first."},
      {"the input link copies input 1's 48V over input 2", R"({"values": )" + values(true, true, true) + "}", 409,
       "This recall switches 48V on for input 2. Confirm it first."},
      {"a dry run only shows it", R"({"values": )" + values(true, true, false) + R"(, "dry_run": true})", 200, ""},
      {"not a boolean", R"({"values": )" + values(true, true, false) + R"(, "phantom_agreed": 1})", 400,
       "phantom_agreed must be true or false."},
      {"48V going off needs nothing", R"({"values": )" + values(false, false, false) + "}", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Json before = served_.state()["snapshot"];
    const Answer r = served_.post("/api/recall", c.body);
    EXPECT_EQ(r.status, c.status) << dump_json(r.body);
    // An empty error marks a case that is accepted; the checks below are for refusals, which must
    // leave the snapshot untouched.
    if (c.error.empty()) continue;
    Json want = Json::object();
    want["error"] = c.error;
    EXPECT_EQ(dump_json(r.body), dump_json(want));
    EXPECT_EQ(served_.state()["snapshot"], before);
  }
  // The last case left 48V off on both inputs, so this recall switches it on for both.
  const Answer agreed =
      served_.post("/api/recall", R"({"values": )" + values(true, true, false) + R"(, "phantom_agreed": true})");
  ASSERT_EQ(agreed.status, 200) << dump_json(agreed.body);
  EXPECT_EQ(agreed.body["state"]["snapshot"]["inputs"][1]["phantom"], true);
}

TEST_F(RecallDemo, RefusesBadBodiesAsEveryRouteDoes) {
  struct Case {
    std::string why;
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  // No preset "Full" is saved here, yet the two cases with an unknown control get 400 for the
  // control and not 409 for the preset: the names are checked before the preset is looked up.
  // input.1.level is unknown because only outputs have a level.
  const std::vector<Case> cases = {
      {"not an object", "/api/recall", "[1]", 400, "Expected a JSON object."},
      {"neither preset nor values", "/api/recall", "{}", 400, "Name a preset or give values to recall, not both."},
      {"a control the device lacks", "/api/recall", R"({"preset": "Full", "leave_out": ["input.9.gain"]})", 400,
       "leave_out names an unknown control \"input.9.gain\"."},
      {"an included control the device lacks", "/api/recall", R"({"preset": "Full", "include": ["input.1.level"]})",
       400, "include names an unknown control \"input.1.level\"."},
      {"a preset the store lacks", "/api/recall", R"({"preset": "Nope"})", 409, "No preset is named \u201cNope\u201d."},
      {"a query string is part of the action, as for every action", "/api/recall?dry_run=1", R"({"preset": "A"})",
       400, "Unknown action."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Answer r = served_.post(c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    Json want = Json::object();
    want["error"] = c.error;
    EXPECT_EQ(dump_json(r.body), dump_json(want));
  }
  // None of the refusals may leave a job marked as running or an entry in the event list.
  EXPECT_EQ(served_.state()["busy"], nullptr);
  EXPECT_EQ(served_.state()["events"], Json::array());
}

TEST(RecallNotConnected, IsRefusedAsASetIs) {
  Served served(ControllerService::create(false, silent_devices()));
  // A dry run needs a connection as much as a real recall does. The real one has no phantom_agreed
  // either, and it is the missing connection that gets reported.
  for (const char* dry : {"true", "false"}) {
    SCOPED_TRACE(dry);
    const Answer r =
        served.post("/api/recall", std::string(R"({"values": )") + FULL_VALUES + R"(, "dry_run": )" + dry + "}");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(dump_json(r.body), R"({"error": "Connect to a device before changing parameters."})");
  }
}

}  // namespace
}  // namespace lumivane
