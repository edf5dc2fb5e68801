// The state record's exact text, every member filled, in both modes. Runs inside the private
// test network: the host side 169.254.105.31 (dpro0), the simulated device 169.254.217.249.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/backend/controller_service.hpp"
#include "ui/common/json.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using testing::CONNECT_BODY;
using testing::DEVICE_IP;
using testing::HOST_IP;

// Closes the service whatever the test does, so its worker never outlives the test.
struct ServiceHandle {
  explicit ServiceHandle(bool demo, DeviceFactory factory = {})
      : service(ControllerService::create(demo, std::move(factory))) {}
  ~ServiceHandle() { service->close(); }
  ControllerService* operator->() const { return service.get(); }
  std::shared_ptr<ControllerService> service;
};

// Runs a job to its end; returns the failure's message, or "" on success.
std::string run(ControllerService& s, const std::string& action, const char* data) {
  auto future = s.submit(action, parse_json_text(data));
  if (future.wait_for(20s) != std::future_status::ready) return "<job did not finish>";
  try {
    future.get();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The record's text with each clock reading written as T, once every one of them is seen to
// be a floating number (or null where the record has none).
std::string with_clock_readings_masked(const std::string& text) {
  const Json state = parse_json_text(text);
  for (const char* name : {"updated_at", "age_seconds"}) {
    EXPECT_TRUE(state[name].is_null() || state[name].is_number_float()) << name << " in " << text;
  }
  for (const auto& event : state["events"]) EXPECT_TRUE(event["time"].is_number_float()) << text;
  static const std::regex READING(R"re(("(?:updated_at|age_seconds|time)": )-?[0-9][0-9.e+-]*)re");
  return std::regex_replace(text, READING, "$1T");
}

TEST(StateRecord, ANewDeviceServiceIsAllNullsAndEmptyLists) {
  ServiceHandle s(false);
  EXPECT_EQ(dump_json(s->snapshot()),
            R"({"connected": false, "demo": false, "busy": null, "error": null, "local_ip": null, )"
            R"("device_ip": null, "interface": null, "snapshot": null, "updated_at": null, "events": [], )"
            R"("candidates": [], "age_seconds": null})");
}

TEST(StateRecord, DemoRecordInFull) {
  ServiceHandle s(true);
  ASSERT_EQ(run(*s.service, "discover", R"({"local_ip": "169.254.105.31"})"), "");
  ASSERT_EQ(run(*s.service, "set", R"({"group": "input", "field": "gain", "channel": 1, "value": 30})"), "");
  ASSERT_EQ(run(*s.service, "set", R"({"group": "output", "field": "mute", "channel": 2, "value": true})"), "");
  ASSERT_EQ(run(*s.service, "set", R"({"group": "input", "field": "link", "value": true})"), "");
  ASSERT_EQ(run(*s.service, "disconnect", "{}"), "");
  // Disconnected, nothing renews the record any more, and the refusal stays in `error`.
  ASSERT_EQ(run(*s.service, "set", R"({"group": "input", "field": "hpf", "channel": 1, "value": false})"),
            "Connect to a device before changing parameters.");

  EXPECT_EQ(
      with_clock_readings_masked(dump_json(s->snapshot())),
      R"({"connected": false, "demo": true, "busy": null, "error": "Connect to a device before changing parameters.", )"
      R"("local_ip": "169.254.105.31", "device_ip": "169.254.217.249", "interface": "Demo interface", )"
      R"("snapshot": {"inputs": [{"channel": 1, "gain": 30, "pad": false, "phantom": true, "hpf": true, "mode": 0}, )"
      R"({"channel": 2, "gain": 30, "pad": false, "phantom": true, "hpf": true, "mode": 0}], )"
      R"("outputs": [{"channel": 1, "level": 252, "mute": true}, {"channel": 2, "level": 252, "mute": true}], )"
      R"("input_link": true, "output_link": true}, "updated_at": T, )"
      R"("events": [{"time": T, "text": "Connect to a device before changing parameters.", "kind": "error"}, )"
      R"({"time": T, "text": "Disconnected. Last confirmed values retained.", "kind": "info"}, )"
      R"({"time": T, "text": "Input link \u2192 On \u00b7 demo", "kind": "success"}, )"
      R"({"time": T, "text": "Output 2 \u00b7 mute \u2192 On \u00b7 demo", "kind": "success"}, )"
      R"({"time": T, "text": "Input 1 \u00b7 gain \u2192 30 dB \u00b7 demo", "kind": "success"}], )"
      R"("candidates": ["169.254.217.249"], "age_seconds": T})");
}

TEST(StateRecord, DeviceRecordInFull) {
  sim::DeviceSimulator device(DEVICE_IP);
  device.set_value(0x04, 1, 8);    // gain 24 dB
  device.set_value(0x03, 1, 1);    // phantom
  device.set_value(0x02, 2, 1);    // PAD
  device.set_value(0x08, 2, 1);    // Line
  device.set_value(0x07, 1, 200);  // raw level
  device.set_value(0x05, 2, 1);    // mute
  device.set_value(0x09, 1, 1);    // inputs linked
  ServiceHandle s(false, metered_device_factory());
  ASSERT_EQ(run(*s.service, "connect", CONNECT_BODY), "");
  ASSERT_EQ(run(*s.service, "set", R"({"group": "input", "field": "hpf", "channel": 2, "value": true})"), "");
  ASSERT_EQ(run(*s.service, "disconnect", "{}"), "");
  // Disconnected, no poll renews the record, and the refusal ends in the lost-connection story.
  ASSERT_EQ(run(*s.service, "set", R"({"group": "output", "field": "mute", "channel": 1, "value": true})"),
            "Connect to a device before changing parameters.");

  EXPECT_EQ(
      with_clock_readings_masked(dump_json(s->snapshot())),
      R"({"connected": false, "demo": false, "busy": null, "error": "Connect to a device before changing parameters.", )"
      R"("local_ip": "169.254.105.31", "device_ip": "169.254.217.249", "interface": "dpro0", )"
      R"("snapshot": {"inputs": [{"channel": 1, "gain": 24, "phantom": true, "hpf": true, "pad": false, "mode": 0}, )"
      R"({"channel": 2, "gain": 0, "phantom": false, "hpf": true, "pad": true, "mode": 1}], )"
      R"("outputs": [{"channel": 1, "level": 200, "mute": false}, {"channel": 2, "level": 255, "mute": true}], )"
      R"("input_link": true, "output_link": false}, "updated_at": T, )"
      R"("events": [{"time": T, "text": "Connection lost. Displaying the last confirmed values.", "kind": "error"}, )"
      R"({"time": T, "text": "Connect to a device before changing parameters.", "kind": "error"}, )"
      R"({"time": T, "text": "Disconnected. Last confirmed values retained.", "kind": "info"}, )"
      R"({"time": T, "text": "Input 2 \u00b7 hpf \u2192 On \u00b7 confirmed", "kind": "success"}, )"
      R"({"time": T, "text": "Connected to 169.254.217.249. Parameters read from device.", "kind": "success"}], )"
      R"("candidates": [], "age_seconds": T})");
}

}  // namespace
}  // namespace lumivane
