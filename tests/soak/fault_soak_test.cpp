// The backend in device mode against the simulated device while the device misbehaves:
// faults of every kind the simulator knows come and go at random, 32 clients poll the state
// and the meters, and one client posts random valid and invalid requests. Throughout: the
// backend lives, every answer has a documented status and message, `busy` comes back to
// null, a confirmed set is on the device (and on the linked partner), and after a failed set
// the state shows what the device holds. At the end its threads and descriptors are back at
// their starting level and it ends cleanly (under ASan: no leak reported).
// Bounded by LUMIVANE_SOAK_SECONDS (default 150). Inside the private test network.

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/load/load_clients.hpp"
#include "tests/support/backend_process.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/json.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using namespace lumivane::testing;
using sim::DeviceSimulator;
using sim::Fault;
using sim::StreamFaults;

// expect_documented compares this text exactly for every 504, whichever request got it.
constexpr const char* TIMEOUT_TEXT =
    "The device is taking longer than expected. Check its connection before retrying.";
constexpr const char* NOT_CONNECTED = "Connect to a device before changing parameters.";
constexpr const char* PAD_RULE = "PAD is available only in Line mode. Select Line for the affected inputs first.";
constexpr std::array<std::uint8_t, 4> LEVELS = {36, 40, 90, 180};

// atof gives 0 for text that is no number; the loop is then skipped and just the connect at the
// start and the checks at the end run.
double soak_seconds() {
  const char* text = std::getenv("LUMIVANE_SOAK_SECONDS");
  return text ? std::atof(text) : 150.0;
}

// One settable control, in the terms of the request (`group`, `field`, `max`) and of the simulator
// (`parameter`). For gain the two scales differ: 66 in a request is 22 on the device.
struct Control {
  const char* group;
  const char* field;
  int parameter;
  bool boolean;
  int max;  // integer controls: largest value (gain in dB, steps of 3)
};
// Both link rows carry parameter 0x09. What tells them apart on the device is the channel: 1 holds
// the input link and 2 the output link.
const Control CONTROLS[] = {
    {"input", "gain", 0x04, false, 66},  {"input", "phantom", 0x03, true, 1}, {"input", "hpf", 0x01, true, 1},
    {"input", "pad", 0x02, true, 1},     {"input", "mode", 0x08, false, 1},   {"input", "link", 0x09, true, 1},
    {"output", "level", 0x07, false, 255}, {"output", "mute", 0x05, true, 1}, {"output", "link", 0x09, true, 1},
};

struct Refusal {
  const char* body;
  const char* message;
};
// Type matters as much as range here: 24.0 is refused although it is a whole number, "1" is no
// channel, and 1 is no substitute for true. The messages apply while a device is connected;
// without one the test accepts a 409 instead.
const Refusal INVALID_SETS[] = {
    {R"({"group": "mixer", "field": "gain", "channel": 1, "value": 3})", "Unsupported control."},
    {R"({"group": "input", "field": "level", "channel": 1, "value": 3})", "Unsupported control."},
    {R"({"group": "input", "field": "gain", "channel": 3, "value": 3})", "Channel must be 1 or 2."},
    {R"({"group": "input", "field": "gain", "channel": "1", "value": 3})", "Channel must be 1 or 2."},
    {R"({"group": "input", "field": "gain", "channel": 1, "value": 25})", "Gain must be 0–66 dB in 3 dB steps."},
    {R"({"group": "input", "field": "gain", "channel": 2, "value": 24.0})", "This control expects an integer."},
    {R"({"group": "output", "field": "level", "channel": 1, "value": 256})", "Output raw level must be 0–255."},
    {R"({"group": "input", "field": "mode", "channel": 2, "value": 2})", "Mode must be 0 or 1."},
    {R"({"group": "input", "field": "phantom", "channel": 1, "value": 1})", "This control expects on or off."},
    {R"({"group": "output", "field": "link", "value": "true"})", "This control expects on or off."},
};

// What a device-side failure may say: the fixed messages, a read-back mismatch, or the
// operating system's own text for a socket failure.
bool device_failure_message(const std::string& m) {
  static const std::set<std::string> fixed = {
      NOT_CONNECTED,
      "The device connection was lost. Reconnect to continue.",
      "DPRO disconnected while waiting for confirmation.",
      "DPRO is not connected.",
      "First channel changed, but linked partner failed; read both channels before retrying.",
      "Another operation is in progress. Please wait.",
  };
  // rfind with position 0 can match only at the start, so this is a prefix test; the values that
  // follow the prefix vary.
  if (fixed.count(m) || m.rfind("DPRO readback mismatch: requested ", 0) == 0) return true;
  // The numbers 1 to 133 span the Linux errno values, so any system error text is accepted without
  // listing the likely ones.
  for (int e = 1; e < 134; ++e) {
    if (m == std::strerror(e)) return true;
  }
  return false;
}

// The device snapshot that the simulator's stored values give; `lie` replaces one stored
// value as a read-back fault would have reported it.
Json device_truth(const DeviceSimulator& sim, std::optional<Fault> lie = std::nullopt) {
  // Reads one stored value, or the fault's argument where `lie` names the same parameter and
  // channel. The simulator must hold a value for every pair asked for, since the result is
  // dereferenced unchecked.
  auto v = [&](int p, int ch) {
    if (lie && lie->parameter == p && lie->channel == ch) return lie->argument;
    return *sim.value(p, ch);
  };
  Json snap = Json::object();
  snap["inputs"] = Json::array();
  snap["outputs"] = Json::array();
  for (int ch : {1, 2}) {
    Json in = Json::object();
    in["channel"] = ch;
    // The device stores gain in steps of 3 dB, so a stored 22 appears as 66 in the snapshot.
    in["gain"] = v(0x04, ch) * 3;
    in["phantom"] = v(0x03, ch) != 0;
    in["hpf"] = v(0x01, ch) != 0;
    in["pad"] = v(0x02, ch) != 0;
    in["mode"] = v(0x08, ch);
    snap["inputs"].push_back(in);
    Json out = Json::object();
    out["channel"] = ch;
    out["level"] = v(0x07, ch);
    out["mute"] = v(0x05, ch) != 0;
    snap["outputs"].push_back(out);
  }
  // For the link parameter the channel number stands for the group: 1 is the inputs, 2 the
  // outputs.
  snap["input_link"] = v(0x09, 1) != 0;
  snap["output_link"] = v(0x09, 2) != 0;
  return snap;
}

// Judges one polled answer and returns the complaint as text; an empty string means the answer is
// good. A missing member or one of the wrong type makes at() or get() throw, which becomes a
// complaint with the body attached.
std::string check_poll(const std::string& target, int status, const std::string& body) {
  static const std::set<std::string> meter_status = {"live", "stale", "waiting", "offline"};
  static const std::set<std::string> actions = {"connect", "disconnect", "refresh", "set"};
  if (status != 200) return target + ": status " + std::to_string(status) + " " + body;
  try {
    const Json j = parse_json_text(body);
    if (target == "/api/state") {
      const Json& busy = j.at("busy");
      if (!busy.is_null() && !actions.count(busy.get<std::string>())) return "busy " + busy.dump();
      if (!j.at("connected").is_boolean() || j.at("demo") != false) return "state " + body;
      if (j.at("events").size() > 30) return "more than 30 events";
    } else {
      if (!meter_status.count(j.at("status").get<std::string>())) return "meters " + body;
      const Json& levels = j.at("levels");
      // The two members must agree: a valid reading has exactly four levels, and in any other case
      // `levels` must be null, so old levels cannot pass as a current reading.
      if (j.at("valid") == true ? !(levels.is_array() && levels.size() == 4) : !levels.is_null()) {
        return "meters " + body;
      }
    }
  } catch (const std::exception& e) {
    return target + ": " + e.what() + " in " + body;
  }
  return {};
}

// Runs the backend against a simulator in this process, so a test can compare what the backend
// answers with what the device really stores. SetUp connects and records the thread and descriptor
// counts of that connected, idle state; the test must return to the same state before it compares
// them again. The helpers check each answer and tally answers and faults for the closing summary.
class FaultSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.start_meters(50, LEVELS);
    ASSERT_TRUE(backend_.start()) << backend_.child().err();
    pid_ = backend_.child().pid();
    ASSERT_EQ(backend_.post("/api/connect", CONNECT_BODY).status, 200);
    // Connected and idle: main thread, worker, parent watch, receive thread (and a sanitizer's own).
    start_threads_ = settled_thread_count(pid_);
    start_fds_ = fd_count(pid_);
  }

  Json state() { return parse_json_text(backend_.get("/api/state").body); }

  // Every answer to a post: a documented status with a documented message.
  void expect_documented(const std::string& what, const HttpResponse& r, const std::set<int>& statuses,
                         const std::function<bool(const std::string&)>& message_ok) {
    // Counted before any check, so the summary also shows the undocumented statuses.
    ++answers_[r.status];
    if (!statuses.count(r.status)) {
      ADD_FAILURE() << what << ": status " << r.status << " " << r.body;
      return;
    }
    // A 200 has no error text to check. That is why a caller that allows 200 alone may pass
    // nullptr for `message_ok`: any other status has already returned above.
    if (r.status == 200) return;
    const std::string message = error_of(r);
    if (r.status == 504) {
      EXPECT_EQ(message, TIMEOUT_TEXT) << what;
    } else {
      EXPECT_TRUE(message_ok(message)) << what << ": " << r.status << " " << message;
    }
  }

  // A job has ended when its answer came: `busy` is null again.
  void expect_idle(const std::string& what, int status) {
    // After a 504 the job is still running and keeps the busy slot, so it gets 70 s to finish.
    // With any other status the job has ended or never began, and 2 s is ample.
    const auto limit = status == 504 ? 70s : 2s;
    EXPECT_TRUE(eventually([&] { return state()["busy"].is_null(); }, limit)) << what;
  }

  void random_set(std::mt19937& random);
  void inject_stream_fault(std::mt19937& random);

  // The order of these members matters. The folder must exist before the settings are written into
  // it, and the settings must be there before the backend starts in SetUp. Destruction runs the
  // other way, so the backend goes before its folder and the simulator.
  DeviceSimulator sim_{DEVICE_IP};
  TempDir dir_;
  // The faults and the answers checked here are those of a service that leaves a lost device
  // alone; its own attempts would take the busy slot between the client's requests.
  bool reconnect_off_ = (write_store_settings(dir_.path() / "data", Json{{"auto_reconnect", false}}), true);
  Backend backend_{dir_.path() / "ready.json", {}};
  int pid_ = 0;
  int start_threads_ = 0;
  int start_fds_ = 0;
  std::map<int, int> answers_;
  std::map<std::string, int> faults_;
  int confirmed_sets_ = 0;
  int failed_sets_checked_ = 0;
};

// Sets one random control to a value within its range, often with a fault waiting on that very
// parameter, then compares the outcome with the simulator. After a 200 the device must hold the
// value; after a failure, the state shown must be true if the connection survived. Leftover faults
// are removed at the end, so each call starts without any from an earlier set.
void FaultSoak::random_set(std::mt19937& random) {
  const Control& c = CONTROLS[random() % std::size(CONTROLS)];
  const bool link = std::string(c.field) == "link";
  const int channel = link ? 1 : 1 + static_cast<int>(random() % 2);
  const int group = std::string(c.group) == "input" ? 1 : 2;
  int value = 0;  // request value
  if (c.boolean) {
    value = static_cast<int>(random() % 2);
  } else if (std::string(c.field) == "gain") {
    // The remainder is 0 to 22, which gives 0 to 66 dB in valid steps of 3.
    value = 3 * static_cast<int>(random() % 23);
  } else {
    // The added 1 makes the largest value reachable: 0 to 255 for a level, 0 or 1 for the mode.
    value = static_cast<int>(random() % (c.max + 1));
  }
  // What the simulator should store: a requested gain of 66 becomes 22, and other values stay as
  // they are.
  const int device_value = std::string(c.field) == "gain" ? value / 3 : value;
  Json body = Json::object();
  body["group"] = c.group;
  body["field"] = c.field;
  if (!link) body["channel"] = channel;
  body["value"] = c.boolean ? Json(value != 0) : Json(value);

  // Half the sets meet a fault on the very value they write, used up by this set.
  std::optional<Fault> lie;
  // Faults are matched by parameter and channel as the device knows them, so a link fault goes on
  // 0x09 with the group number as its channel; for the output link that is channel 2.
  const int p = link ? 0x09 : c.parameter;
  const int ch = link ? group : channel;
  // Seven of the fourteen outcomes choose a fault. The final 1 in each limits it to a single use.
  switch (random() % 14) {
    case 0: sim_.add_fault({Fault::Kind::no_echo, p, ch, 0, 1}); ++faults_["noecho"]; break;
    case 1: sim_.add_fault({Fault::Kind::silent, p, ch, 0, 1}); ++faults_["silent"]; break;
    case 2: sim_.add_fault({Fault::Kind::echo_value, p, ch, static_cast<int>(random() % 2), 1}); ++faults_["echo"]; break;
    case 3:
      // Link sets get no read-back fault, so this outcome leaves them undisturbed. For the others
      // `lie` is kept, because the state shown after a failure may contain the false value. The
      // argument is a raw device value from 0 to 2 and can happen to equal the one being set, in
      // which case the lie goes unnoticed.
      if (!link) {
        lie = Fault{Fault::Kind::readback, p, ch, static_cast<int>(random() % 3), 1};
        sim_.add_fault(*lie);
        ++faults_["readback"];
      }
      break;
    case 4: sim_.add_fault({Fault::Kind::delay, p, ch, static_cast<int>(20 + random() % 3500), 1}); ++faults_["delay"]; break;
    case 5: sim_.add_fault({Fault::Kind::other_first, p, ch, 0, 1}); ++faults_["otherfirst"]; break;
    case 6: sim_.add_fault({Fault::Kind::stale_first, p, ch, 0, 1}); ++faults_["stalefirst"]; break;
    default: break;
  }
  // Read before the request, while the simulator still has the link state that the set will meet.
  const bool linked = *sim_.value(0x09, group) != 0;
  const std::string what = "set " + dump_json(body);
  const HttpResponse r = backend_.post("/api/set", dump_json(body));
  // The generated values are in range, so the PAD rule is the one acceptable reason for a 400. A
  // 409 must carry a device-side message, and the text of a 504 is checked by expect_documented
  // itself.
  expect_documented(what, r, {200, 400, 409, 504}, [&](const std::string& m) {
    return r.status == 400 ? m == PAD_RULE : device_failure_message(m);
  });
  // Has to come before the comparisons below: after a 504 the job may still be changing the device
  // and the state.
  expect_idle(what, r.status);

  if (r.status == 200) {
    ++confirmed_sets_;
    if (link) {
      EXPECT_EQ(sim_.value(0x09, group), device_value) << what;
      // Switching a link on copies channel 1 to channel 2, so the partner values must be equal.
      // Switching it off copies nothing, and the channels may differ afterwards.
      if (value) {
        for (int q : group == 1 ? std::vector<int>{0x08, 0x01, 0x02, 0x03, 0x04} : std::vector<int>{0x05, 0x07}) {
          EXPECT_EQ(sim_.value(q, 2), sim_.value(q, 1)) << what << " copies parameter " << q;
        }
      }
    } else {
      EXPECT_EQ(sim_.value(p, channel), device_value) << what;
      if (linked) {
        // 3 - channel is the other channel: 1 gives 2, and 2 gives 1.
        EXPECT_EQ(sim_.value(p, 3 - channel), device_value) << what << " on the linked partner";
      }
    }
    const Json answered = parse_json_text(r.body);
    // Compares the whole snapshot, so a set that disturbs another control, or an answer built from
    // old values, fails too.
    EXPECT_EQ(answered["snapshot"], device_truth(sim_)) << what;
    EXPECT_TRUE(answered["busy"].is_null()) << what;
  } else {
    const Json s = state();
    // If the failure cost the connection there is no fresh re-read to judge, and the comparison is
    // skipped.
    if (s["connected"] == true) {
      // The re-read after the failure succeeded: the page sees what the device holds.
      ++failed_sets_checked_;
      const Json& shown = s["snapshot"];
      // Both views are acceptable, because the re-read may or may not have met the read-back
      // fault. With no `lie` just the true values pass.
      EXPECT_TRUE(shown == device_truth(sim_) || (lie && shown == device_truth(sim_, lie)))
          << what << " answered " << r.status << " " << r.body << "\nshown: " << dump_json(shown)
          << "\ndevice: " << dump_json(device_truth(sim_));
    }
  }
  // Faults this set did not use up must not fall on later requests; the stream's stay.
  const StreamFaults stream = sim_.stream_faults();
  sim_.clear_faults();
  sim_.set_stream_faults(stream);
}

// Changes one aspect of the meter stream or hits the connection once. The stream settings start
// from the current ones, so split, join, unknown and close_after pile up over the calls until case
// 0 resets them. The raw bytes and the closed connection act at once and leave no setting behind.
void FaultSoak::inject_stream_fault(std::mt19937& random) {
  StreamFaults stream = sim_.stream_faults();
  switch (random() % 9) {
    case 0: stream = {}; sim_.start_meters(50, LEVELS); ++faults_["stream clear"]; break;
    // Returns the meters to their normal pace as well. Together with the test for a zero split in
    // case 5, this keeps the flood and split messages from ever occurring together.
    case 1: stream.split = std::vector<std::size_t>{7, 11, 21}[random() % 3]; sim_.start_meters(50, LEVELS); ++faults_["split"]; break;
    case 2: stream.join = true; ++faults_["join"]; break;
    case 3: stream.unknown = true; ++faults_["unknown"]; break;
    // The range is 1 to 40, never 0.
    case 4: stream.close_after = 1 + static_cast<int>(random() % 40); ++faults_["closeafter"]; break;
    case 5:
      if (stream.split == 0) {
        sim_.start_meters(4000, LEVELS);
        ++faults_["meter flood"];
      }
      break;
    case 6: sim_.send_raw({0x3c, 0x01, 0x00, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); ++faults_["bad header"]; break;
    case 7: sim_.send_raw({0x3b, 0x01, 0x00, 0x0a}); ++faults_["bad length"]; break;
    case 8: sim_.close_connections(); ++faults_["close"]; break;
  }
  sim_.set_stream_faults(stream);
}

// One client posts random requests in sequence while 32 pollers read the state and the meters
// alongside. Each request is checked on its own, so a failure names the request that caused it.
// Afterwards the device is brought back to order, and the thread count, the descriptor count and
// the exit are checked.
TEST_F(FaultSoak, InvariantsHoldWhileTheDeviceMisbehaves) {
  Pollers pollers(backend_.port(), 32, {"/api/state", "/api/meters"}, 25ms, check_poll);
  // The fixed seed repeats the same sequence of numbers, but not the same run: the number of draws
  // depends on timing and on whether the device is connected at each step.
  std::mt19937 random(20240917);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(soak_seconds());
  int requests = 0;
  // A failed EXPECT lets the soak go on and collect more; just the time limit or a fatal failure
  // ends it.
  while (std::chrono::steady_clock::now() < end && !HasFatalFailure()) {
    ++requests;
    backend_.child().out();  // keep its standard output pipe from filling up
    ASSERT_TRUE(backend_.child().running()) << backend_.child().err();
    if (random() % 8 == 0) inject_stream_fault(random);
    const bool connected = state()["connected"] == true;
    // While disconnected, two passes in three take 95, which is the connect branch, and the rest
    // draw freely. A reconnect therefore comes in about 70 % of such passes, and the others try
    // requests without a device.
    const unsigned pick = connected ? random() % 100 : (random() % 3 == 0 ? random() % 100 : 95);
    // The bounds are cumulative. Of 100 connected passes about 55 are sets, 10 invalid sets, 10
    // refreshes, 4 disconnects, 11 malformed or misdirected requests and 10 connects.
    if (pick < 55) {
      random_set(random);
    } else if (pick < 65) {
      const Refusal& bad = INVALID_SETS[random() % std::size(INVALID_SETS)];
      const HttpResponse r = backend_.post("/api/set", bad.body);
      // The 409 is allowed because the device may be gone, either before this pass or between the
      // state check and the post.
      expect_documented(bad.body, r, {400, 409}, [&](const std::string& m) {
        return r.status == 400 ? m == bad.message : m == NOT_CONNECTED;
      });
      expect_idle(bad.body, r.status);
    } else if (pick < 75) {
      const HttpResponse r = backend_.post("/api/refresh", "{}");
      expect_documented("refresh", r, {200, 409, 504}, device_failure_message);
      expect_idle("refresh", r.status);
    } else if (pick < 79) {
      const HttpResponse r = backend_.post("/api/disconnect", "{}");
      // A disconnect must succeed in any condition, even with the connection already lost.
      expect_documented("disconnect", r, {200}, nullptr);
      expect_idle("disconnect", r.status);
    } else if (pick < 90) {
      struct Odd {
        std::string target, token, body;
        int status;
        const char* message;  // nullptr: the parser's own words
      };
      // These requests have a single right status whether or not a device is connected, unlike the
      // invalid sets above. The table is built here because its tokens come from the running
      // backend.
      const Odd odd[] = {
          {"/api/set", "not-the-token", "{}", 403, "Reload this local control page and try again."},
          {"/api/reboot", backend_.token(), "{}", 400, "Unknown action."},
          {"/api/set", backend_.token(), "[1, 2]", 400, "Expected a JSON object."},
          {"/api/set", backend_.token(), "{\"group\": ", 400, nullptr},
          {"/set", backend_.token(), "{}", 404, "Not found."},
          {"/api/connect", backend_.token(), R"({"local_ip": "169.254.105.31", "device_ip": "169.254.217.256"})", 400, nullptr},
          {"/api/connect", backend_.token(), R"({"local_ip": "10.11.12.13", "device_ip": "169.254.217.249"})", 400,
           "Choose an available network interface."},
      };
      const Odd& o = odd[random() % std::size(odd)];
      // The free function takes the token as an argument, which the entry with a wrong one needs.
      const HttpResponse r = post(backend_.port(), o.target, o.token, o.body);
      expect_documented(o.target + " " + o.body, r, {o.status},
                        [&](const std::string& m) { return o.message ? m == o.message : !m.empty(); });
      expect_idle(o.target, r.status);
    } else {
      const HttpResponse r = backend_.post("/api/connect", CONNECT_BODY);
      expect_documented("connect", r, {200, 409, 504}, device_failure_message);
      expect_idle("connect", r.status);
    }
  }
  // The pollers stop before their results are read and before the counts below, where their open
  // connections would add to the backend's descriptors.
  pollers.stop();
  EXPECT_EQ(pollers.bad(), 0);
  for (const auto& p : pollers.problems()) ADD_FAILURE() << p;

  std::cout << "soak: " << requests << " posts, " << pollers.answers() << " polls, " << confirmed_sets_
            << " confirmed sets, " << failed_sets_checked_ << " failed sets checked against the device\nanswers:";
  for (const auto& [status, n] : answers_) std::cout << " " << status << "×" << n;
  std::cout << "\nfaults:";
  for (const auto& [name, n] : faults_) std::cout << " " << name << "×" << n;
  std::cout << std::endl;

  // The device behaves again: one connect, and the backend is back where it started.
  sim_.clear_faults();
  // Clearing the faults does not undo a meter flood, so the normal pace is set again explicitly.
  sim_.start_meters(50, LEVELS);
  // Retried because the first attempts may still meet the after-effects of the last faults. Being
  // connected again matters for the counts: the starting level was taken with a connection open.
  ASSERT_TRUE(eventually([&] { return backend_.post("/api/connect", CONNECT_BODY).status == 200; }, 30s));
  EXPECT_TRUE(state()["busy"].is_null());
  // The comparison is for equality, so a thread missing from the starting set fails just as a
  // leaked one does. The wait gives ending threads time to disappear.
  EXPECT_TRUE(eventually([&] { return thread_count(pid_) == start_threads_; }, 10s))
      << "threads: " << thread_count(pid_) << ", at the start " << start_threads_;
  EXPECT_TRUE(eventually([&] { return fd_count(pid_) == start_fds_; }, 10s))
      << "descriptors: " << fd_count(pid_) << ", at the start " << start_fds_;

  backend_.child().close_stdin();
  EXPECT_EQ(backend_.child().wait(15s), 0);
  // Read after the process has ended, because a leak report is written at exit.
  const std::string err = backend_.child().err();
  // The exit code alone is not enough: by default UndefinedBehaviorSanitizer prints its "runtime
  // error:" line and lets the program continue.
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace lumivane
