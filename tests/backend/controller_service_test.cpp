/*
 * Drives the controller service through its public calls, in demo mode and in device mode with no
 * connection made. Requests go in through submit, a worker carries them out, and the tests wait on
 * the returned future before they read the state, the meters or the event log. That order matters,
 * because the state settles only once the job has ended. The validation tests call the static
 * check directly and need no service. Waits on the clock are bounded, so a stalled worker or
 * ticker shows as a failed expectation and not as a hang.
 */
#include "ui/backend/controller_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "tests/support/eventually.hpp"
#include "ui/common/clock.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// Closes the service whatever the test does, so its worker never outlives the test.
struct ServiceHandle {
  explicit ServiceHandle(bool demo) : service(ControllerService::create(demo, {})) {}
  ~ServiceHandle() { service->close(); }
  ControllerService* operator->() const { return service.get(); }
  std::shared_ptr<ControllerService> service;
};

// Runs a job to its end; returns the failure's message, or "" on success.
std::string run(ControllerService& s, const std::string& action, const Json& data = Json::object()) {
  // submit stands outside the try block: a refusal thrown by submit itself leaves this helper as
  // an exception, while a failure inside the job comes back as text.
  auto future = s.submit(action, data);
  // The bound turns a stuck job into a text that matches no expected message, so comparisons with
  // an exact result fail.
  if (future.wait_for(10s) != std::future_status::ready) return "<job did not finish>";
  try {
    // get rethrows in this thread whatever exception ended the job, which is how its message
    // reaches the caller.
    future.get();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The texts keep the state's own order, newest event first.
std::vector<std::string> event_texts(const Json& state) {
  std::vector<std::string> texts;
  for (const auto& e : state["events"]) texts.push_back(e["text"]);
  return texts;
}

TEST(ControllerService, NewDemoServiceShowsTheDemoDevice) {
  ServiceHandle s(true);
  Json state = s->snapshot();
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["demo"], true);
  EXPECT_EQ(state["busy"], nullptr);
  EXPECT_EQ(state["snapshot"], ControllerService::demo_snapshot());
  // Comparing the dumped text pins the order of the members along with their values.
  EXPECT_EQ(dump_json(state["snapshot"]["inputs"][0]),
            R"({"channel": 1, "gain": 24, "pad": false, "phantom": true, "hpf": true, "mode": 0})");
  EXPECT_NEAR(state["age_seconds"].get<double>(), 0.0, 1.0);
  // The names are gathered in iteration order, so the list below fixes the order as well as the
  // set of members. Adding or moving a member of the state means changing that list.
  std::vector<std::string> keys;
  for (const auto& [k, v] : state.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "demo", "busy", "error", "local_ip", "device_ip",
                                            "interface", "snapshot", "updated_at", "events", "candidates",
                                            "age_seconds"}));
}

TEST(ControllerService, NewDeviceServiceIsOffline) {
  ServiceHandle s(false);
  Json state = s->snapshot();
  EXPECT_EQ(state["connected"], false);
  for (const char* name : {"local_ip", "device_ip", "interface", "snapshot", "updated_at", "age_seconds"}) {
    EXPECT_EQ(state[name], nullptr) << name;
  }
  EXPECT_EQ(dump_json(s->meters()),
            R"({"valid": false, "demo": false, "status": "offline", "levels": null, "sequence": 0})");
}

TEST(ControllerService, DemoMetersSwingInHalfDecibelsAndCountTenthsOfSeconds) {
  ServiceHandle s(true);
  // The count need not begin at zero, so progress is measured from this first reading.
  long long first_sequence = s->meters()["sequence"];
  // Fifty readings with 2 ms pauses spread over at least 100 ms, so the range and step checks meet
  // the levels at different moments.
  for (int i = 0; i < 50; ++i) {
    Json m = s->meters();
    ASSERT_EQ(m["status"], "demo");
    ASSERT_EQ(m["valid"], true);
    ASSERT_EQ(m["levels"].size(), 4u);
    for (const auto& level : m["levels"]) {
      double v = level.get<double>();
      EXPECT_GE(v, -47.0);
      EXPECT_LE(v, -9.0);
      // Doubling a multiple of a half gives a whole number: -27.5 becomes -55 and passes, while
      // -27.3 becomes -54.6 and differs from its rounded value.
      EXPECT_EQ(v * 2, std::round(v * 2)) << v;
    }
    std::this_thread::sleep_for(2ms);
  }
  // Three counts at a tenth of a second each take about 0.3 s. Polling for them lets a slow
  // machine take longer without failing.
  EXPECT_TRUE(testing::eventually([&] { return s->meters()["sequence"].get<long long>() - first_sequence >= 3; }))
      << "the sequence stopped counting";
  // rfind from position 0 is a prefix test. The text stops where the sequence number begins,
  // because that number and the levels after it change between calls.
  EXPECT_EQ(dump_json(s->meters()).rfind(R"({"valid": true, "demo": true, "status": "demo", "sequence": )", 0), 0u);
}

TEST(ControllerService, DemoMetersArePublishedOnlyToASubscriberAndAnAsleepTickerClosesAtOnce) {
  // Held without ServiceHandle because the test calls close itself and times it.
  auto service = ControllerService::create(true, {});
  EXPECT_EQ(service->publisher().last_meter_status(), "") << "nothing published with nobody to tell";
  {
    auto subscription = service->publisher().subscribe();
    ASSERT_TRUE(subscription);
    // take can return without a meter frame, so the loop below asks again. All its waits share
    // this one deadline, which caps the total at about 5 s however many times it returns empty.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::optional<MeterFrame> frame;
    while (!frame && std::chrono::steady_clock::now() < deadline) frame = subscription->take(deadline).meters;
    ASSERT_TRUE(frame) << "the ticker woke for the subscriber";
    EXPECT_EQ(frame->report["status"], "demo");
  }
  // The subscriber has gone and the ticker sleeps again; the close must still reach it, well
  // within the bound the close gives it.
  const auto started = std::chrono::steady_clock::now();
  service->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(ControllerService, SubmitRefusesUnknownActionsWithoutChangingState) {
  ServiceHandle s(true);
  // set is a known action, so this request becomes a job that fails through its future and leaves
  // its message in the state. The actions in the loop are thrown out by submit itself, with no
  // future to wait for, and the state must afterwards show no busy job.
  EXPECT_EQ(run(*s.service, "set", Json::object()), "Unsupported control.");
  // Action names match exactly: another letter case, an empty name or a known name with a suffix
  // is refused.
  for (const char* action : {"reboot", "", "Set", "refresh?x=1"}) {
    SCOPED_TRACE(action);
    EXPECT_THROW(s->submit(action, Json::object()), InvalidInput);
    Json state = s->snapshot();
    EXPECT_EQ(state["busy"], nullptr);
    EXPECT_EQ(state["error"], "Unsupported control.");
  }
}

TEST(ControllerService, DisconnectThenConnectInDemo) {
  ServiceHandle s(true);
  EXPECT_EQ(run(*s.service, "disconnect"), "");
  Json state = s->snapshot();
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(event_texts(state), std::vector<std::string>{"Disconnected. Last confirmed values retained."});
  EXPECT_EQ(state["events"][0]["kind"], "info");
  EXPECT_EQ(state["snapshot"], ControllerService::demo_snapshot());  // last values kept
  EXPECT_EQ(dump_json(s->meters()),
            R"({"valid": false, "demo": true, "status": "offline", "levels": null, "sequence": 0})");
  // The request lacks a field and would fail validation too, yet the answer speaks of the
  // connection, so that test comes first.
  EXPECT_EQ(run(*s.service, "set", R"({"group": "input"})"_json), "Connect to a device before changing parameters.");

  EXPECT_EQ(run(*s.service, "connect", Json::object()), "");
  state = s->snapshot();
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["events"].size(), 2u);  // the failed set only; connect logs nothing in demo
  // The connect request named no address, so this one is supplied by demo mode.
  EXPECT_EQ(state["local_ip"], "169.254.105.31");
}

TEST(ControllerService, EventLogKeepsTheNewestThirty) {
  ServiceHandle s(true);
  // One more than the log holds. Only the first disconnect finds a connection, but the repeats
  // succeed and are logged as well, which is what fills the log.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(run(*s.service, "disconnect"), "");
  Json state = s->snapshot();
  EXPECT_EQ(state["events"].size(), 30u);
  // Index 0 is the newest event and index 29 the oldest one kept. Equal times are allowed, since
  // quick jobs can fall on the same clock reading.
  EXPECT_GE(state["events"][0]["time"].get<double>(), state["events"][29]["time"].get<double>());
}

// Each update puts a whole new record in place, so a reader that holds one (a page's answer
// being written, a subscriber) never sees it change half-way.
TEST(ControllerService, AHeldRecordStaysAsItWasWhileUpdatesGoOn) {
  ServiceHandle s(true);
  const std::shared_ptr<const ServiceState> held = s->state();
  // A copy by value, taken before the updates. Comparing the held record with it later would
  // reveal a change made in place.
  const ServiceState before = *held;
  ASSERT_EQ(run(*s.service, "set", R"({"group": "output", "field": "mute", "channel": 1, "value": true})"_json), "");
  ASSERT_EQ(run(*s.service, "disconnect"), "");
  EXPECT_TRUE(*held == before);
  const std::shared_ptr<const ServiceState> now = s->state();
  EXPECT_FALSE(now->connected);
  // The request muted channel 1, but index 1 is output 2: the demo outputs start linked, so the
  // mute went to both. Disconnecting afterwards kept the values.
  EXPECT_TRUE(now->snapshot->outputs[1].mute);
  EXPECT_EQ(now->events.size(), 2u);
  EXPECT_EQ(dump_json(s->snapshot()["snapshot"]), dump_json(Json(*now->snapshot)));
}

TEST(ControllerService, DemoPollRenewsUpdatedAtOnlyWhileConnected) {
  ServiceHandle s(true);
  ServiceHandle twin(true);  // stays connected: its polls show that poll rounds have passed
  // Waits for updated_at to grow count times, taking a new baseline after each step, and gives up
  // with false when one step takes over 10 s.
  auto renewals = [](ServiceHandle& handle, int count) {
    double last = handle->snapshot()["updated_at"];
    for (int i = 0; i < count; ++i) {
      if (!testing::eventually([&] { return handle->snapshot()["updated_at"].get<double>() > last; }, 10s)) {
        return false;
      }
      last = handle->snapshot()["updated_at"];
    }
    return true;
  };
  // Shows first that polling renews the time while connected. Without this, the unchanged time at
  // the end could just mean that polling never ran.
  EXPECT_TRUE(renewals(s, 1));
  ASSERT_EQ(run(*s.service, "disconnect"), "");
  const double after = s->snapshot()["updated_at"];
  // The two services poll out of step, so the twin's first renewal may come almost at once. Its
  // second comes a full round later, which leaves the disconnected service time for a poll of its
  // own.
  ASSERT_TRUE(renewals(twin, 2));
  EXPECT_EQ(s->snapshot()["updated_at"].get<double>(), after);
}

TEST(ControllerService, BeforeAnyConnectionARefusalTellsNoLostConnectionStory) {
  struct Case {
    const char* action;
    Json data;
    std::string message;
  };
  // The set request has a number for its group, which validation would refuse, yet the missing
  // connection is reported first. Each message must appear as the job's failure, as the state's
  // error and as the only event, so a second event about a lost connection would fail the case.
  const Case cases[] = {
      {"refresh", Json::object(), "The device connection was lost. Reconnect to continue."},
      {"set", R"({"group": 1})"_json, "Connect to a device before changing parameters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ServiceHandle s(false);
    EXPECT_EQ(run(*s.service, c.action, c.data), c.message);
    Json state = s->snapshot();
    EXPECT_EQ(state["error"], c.message);
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(event_texts(state), (std::vector<std::string>{c.message}));
    EXPECT_EQ(state["busy"], nullptr);
  }
}

TEST(ValidateChange, AcceptsEveryControl) {
  struct Case {
    const char* input;
    const char* group;
    const char* field;
    int channel;
    Json value;
  };
  // The rows include the ends of the ranges, gain 0 and 66 and level 255. A link belongs to no
  // single channel: the result holds channel 0, and a channel in the request is not even checked
  // for its type, as the text "ignored" shows.
  const Case cases[] = {
      {R"({"group": "input", "field": "gain", "channel": 1, "value": 0})", "input", "gain", 1, 0},
      {R"({"group": "input", "field": "gain", "channel": 2, "value": 66})", "input", "gain", 2, 66},
      {R"({"group": "input", "field": "phantom", "channel": 1, "value": true})", "input", "phantom", 1, true},
      {R"({"group": "input", "field": "hpf", "channel": 2, "value": false})", "input", "hpf", 2, false},
      {R"({"group": "input", "field": "pad", "channel": 1, "value": true})", "input", "pad", 1, true},
      {R"({"group": "input", "field": "mode", "channel": 1, "value": 1})", "input", "mode", 1, 1},
      {R"({"group": "input", "field": "link", "value": true})", "input", "link", 0, true},
      {R"({"group": "output", "field": "level", "channel": 2, "value": 255})", "output", "level", 2, 255},
      {R"({"group": "output", "field": "mute", "channel": 1, "value": true})", "output", "mute", 1, true},
      {R"({"group": "output", "field": "link", "channel": "ignored", "value": false})", "output", "link", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Change change = ControllerService::validate_change(parse_json_text(c.input));
    EXPECT_EQ(name_of(change.group), c.group);
    EXPECT_EQ(name_of(change.field), c.field);
    EXPECT_EQ(change.channel, c.channel);
    EXPECT_EQ(value_json(change), c.value);
  }
}

TEST(ValidateChange, RefusesWithTheFirstFailingRule) {
  struct Case {
    const char* why;
    const char* input;
    const char* want;
  };
  // The order is control, channel, type of the value, then its range. Several rows break two rules
  // to prove it: field "x" with channel 3 is told of the control, and channel 0 with value "x" is
  // told of the channel. A number written as 24.0 or 1e1 is not an integer though its value is
  // whole, while an integer too large for 64 bits keeps its kind and fails on the range.
  const Case cases[] = {
      {"group is case-sensitive", R"({"group": "Input", "field": "gain", "channel": 1, "value": 3})", "Unsupported control."},
      {"level is not an input control", R"({"group": "input", "field": "level", "channel": 1, "value": 3})", "Unsupported control."},
      {"group of another type", R"({"group": 1, "field": "gain", "channel": 1, "value": 3})", "Unsupported control."},
      {"missing members", R"({})", "Unsupported control."},
      {"unsupported control comes before the channel", R"({"group": "input", "field": "x", "channel": 3})", "Unsupported control."},
      {"channel 3", R"({"group": "input", "field": "gain", "channel": 3, "value": 3})", "Channel must be 1 or 2."},
      {"channel true is not 1", R"({"group": "input", "field": "gain", "channel": true, "value": 3})", "Channel must be 1 or 2."},
      {"channel 1.0 is not an integer", R"({"group": "input", "field": "gain", "channel": 1.0, "value": 3})", "Channel must be 1 or 2."},
      {"channel as text", R"({"group": "input", "field": "gain", "channel": "1", "value": 3})", "Channel must be 1 or 2."},
      {"channel missing", R"({"group": "output", "field": "mute", "value": true})", "Channel must be 1 or 2."},
      {"channel before the value", R"({"group": "input", "field": "gain", "channel": 0, "value": "x"})", "Channel must be 1 or 2."},
      {"1 is not on", R"({"group": "input", "field": "phantom", "channel": 1, "value": 1})", "This control expects on or off."},
      {"link needs a boolean", R"({"group": "output", "field": "link", "value": null})", "This control expects on or off."},
      {"true is not an integer", R"({"group": "input", "field": "gain", "channel": 1, "value": true})", "This control expects an integer."},
      {"24.0 is not an integer", R"({"group": "input", "field": "gain", "channel": 1, "value": 24.0})", "This control expects an integer."},
      {"1e1 is not an integer", R"({"group": "output", "field": "level", "channel": 1, "value": 1e1})", "This control expects an integer."},
      {"gain off the 3 dB grid", R"({"group": "input", "field": "gain", "channel": 1, "value": 25})", "Gain must be 0–66 dB in 3 dB steps."},
      {"gain above 66", R"({"group": "input", "field": "gain", "channel": 1, "value": 69})", "Gain must be 0–66 dB in 3 dB steps."},
      {"negative gain", R"({"group": "input", "field": "gain", "channel": 1, "value": -3})", "Gain must be 0–66 dB in 3 dB steps."},
      {"gain beyond 64 bits is still an integer", R"({"group": "input", "field": "gain", "channel": 1, "value": 100000000000000000000000})", "Gain must be 0–66 dB in 3 dB steps."},
      {"negative huge gain", R"({"group": "input", "field": "gain", "channel": 1, "value": -100000000000000000000000})", "Gain must be 0–66 dB in 3 dB steps."},
      {"level -1", R"({"group": "output", "field": "level", "channel": 1, "value": -1})", "Output raw level must be 0–255."},
      {"level 256", R"({"group": "output", "field": "level", "channel": 1, "value": 256})", "Output raw level must be 0–255."},
      {"mode 2", R"({"group": "input", "field": "mode", "channel": 1, "value": 2})", "Mode must be 0 or 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      ControllerService::validate_change(parse_json_text(c.input));
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

TEST(DemoSet, AppliesTheDeviceRulesToTheDemoSnapshot) {
  struct Step {
    const char* request;
    const char* error;  // "" for success
    const char* event;  // newest event after a success
  };
  // The steps of one case run in order on one service, so each starts from what the earlier ones
  // left. Only the final snapshot is compared with want.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* check_path;  // JSON pointer into the snapshot
    Json want;
  };
  // The event shows a raw output level as half decibels below 255: 200 gives (200 - 255) / 2 =
  // -27.5 dB, 253 gives -1 dB and 0 gives -127.5 dB. The demo starts with its outputs linked and
  // its inputs separate, which is why the output cases need no link step and the input cases
  // switch the link on first.
  const Case cases[] = {
      {"linked outputs move together",
       {{R"({"group": "output", "field": "level", "channel": 2, "value": 200})", "",
         "Output 2 \u00b7 level \u2192 -27.5 dB \u00b7 demo"}},
       "/outputs", parse_json_text(R"([{"channel": 1, "level": 200, "mute": false}, {"channel": 2, "level": 200, "mute": false}])")},
      {"PAD refused in Mic mode, on and off alike",
       {{R"({"group": "input", "field": "pad", "channel": 1, "value": true})", "PAD is available only in Line mode.", ""},
        {R"({"group": "input", "field": "pad", "channel": 1, "value": false})", "PAD is available only in Line mode.", ""}},
       "/inputs/0/pad", false},
      {"PAD allowed after Line mode",
       {{R"({"group": "input", "field": "mode", "channel": 1, "value": 1})", "", "Input 1 \u00b7 mode \u2192 Line \u00b7 demo"},
        {R"({"group": "input", "field": "pad", "channel": 1, "value": true})", "", "Input 1 \u00b7 pad \u2192 On \u00b7 demo"}},
       "/inputs/0/pad", true},
      // Linked demo inputs always hold the same values (linking copies input 1 to input 2 and
      // every change while linked goes to both), so the partner's mode is the target's own and
      // the rule's partner clause can never decide here. Device mode, where linked inputs can
      // differ, tests that clause against the simulator.
      {"PAD refused on linked inputs once one of them is set to Mic",
       {{R"({"group": "input", "field": "mode", "channel": 1, "value": 1})", "", "Input 1 \u00b7 mode \u2192 Line \u00b7 demo"},
        {R"({"group": "input", "field": "link", "value": true})", "", "Input link \u2192 On \u00b7 demo"},
        {R"({"group": "input", "field": "mode", "channel": 2, "value": 0})", "", "Input 2 \u00b7 mode \u2192 Mic \u00b7 demo"},
        {R"({"group": "input", "field": "pad", "channel": 1, "value": true})", "PAD is available only in Line mode.", ""}},
       "/inputs/0/mode", 0},
      {"input link copies input 1 to input 2",
       {{R"({"group": "input", "field": "link", "value": true})", "", "Input link \u2192 On \u00b7 demo"}},
       "/inputs/1",
       parse_json_text(R"({"channel": 2, "gain": 24, "pad": false, "phantom": true, "hpf": true, "mode": 0})")},
      {"switching a link off changes nothing else",
       {{R"({"group": "output", "field": "link", "value": false})", "", "Output link \u2192 Off \u00b7 demo"},
        {R"({"group": "output", "field": "mute", "channel": 1, "value": true})", "", "Output 1 \u00b7 mute \u2192 On \u00b7 demo"}},
       "/outputs/1/mute", false},
      {"level display extremes",
       {{R"({"group": "output", "field": "level", "channel": 1, "value": 255})", "", "Output 1 \u00b7 level \u2192 0 dB \u00b7 demo"},
        {R"({"group": "output", "field": "level", "channel": 1, "value": 0})", "", "Output 1 \u00b7 level \u2192 -127.5 dB \u00b7 demo"},
        {R"({"group": "output", "field": "level", "channel": 1, "value": 253})", "", "Output 1 \u00b7 level \u2192 -1 dB \u00b7 demo"}},
       "/outputs/0/level", 253},
      {"gain event", {{R"({"group": "input", "field": "gain", "channel": 2, "value": 66})", "", "Input 2 \u00b7 gain \u2192 66 dB \u00b7 demo"}},
       "/inputs/1/gain", 66},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case puts the demo values back, so no case depends on the one before.
    ServiceHandle s(true);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.request);
      Json before = s->snapshot();
      EXPECT_EQ(run(*s.service, "set", parse_json_text(step.request)), step.error);
      Json after = s->snapshot();
      // A non-empty error text marks a step that must fail. Such a step has to leave the whole
      // snapshot as it was and put an error at the head of the log.
      if (*step.error) {
        EXPECT_EQ(after["snapshot"], before["snapshot"]);
        EXPECT_EQ(after["error"], step.error);
        EXPECT_EQ(after["events"][0]["kind"], "error");
      } else {
        EXPECT_EQ(after["events"][0]["text"], step.event);
        EXPECT_EQ(after["events"][0]["kind"], "success");
        // Not strictly greater, because the change can fall on the same clock reading as the
        // earlier state.
        EXPECT_GE(after["updated_at"].get<double>(), before["updated_at"].get<double>());
      }
    }
    // Indexes in the pointer count from zero, so /outputs/1/mute is the mute of output 2.
    EXPECT_EQ(s->snapshot()["snapshot"].at(Json::json_pointer(c.check_path)), c.want);
  }
}

TEST(Discover, AddressTestsComeFirstInBothModes) {
  for (bool demo : {true, false}) {
    SCOPED_TRACE(demo ? "demo" : "device");
    ServiceHandle s(demo);
    // 256 does not fit in one part of an address. The wording of the refusal is left open here;
    // the next check only rules out the interface message, which shows that the address is tested
    // before the list of interfaces.
    EXPECT_NE(run(*s.service, "discover", R"({"local_ip": "169.254.105.256"})"_json), "");
    EXPECT_EQ(s->snapshot()["error"].get<std::string>().find("Choose"), std::string::npos);
    // A leading zero is refused, since some readers take 031 as octal 25 and others as decimal 31.
    EXPECT_NE(run(*s.service, "discover", R"({"local_ip": "169.254.105.031"})"_json), "");
    EXPECT_NE(run(*s.service, "discover", Json::object()), "");
    // The loopback address is well formed, so it passes the address test and is refused at the
    // next one, as no interface on offer.
    EXPECT_EQ(run(*s.service, "discover", R"({"local_ip": "127.0.0.1"})"_json), "Choose an available network interface.");
    // After these refusals the candidate list is an empty array, not null.
    EXPECT_EQ(s->snapshot()["candidates"], Json::array());
  }
}

}  // namespace
}  // namespace lumivane
