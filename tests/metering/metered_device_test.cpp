// The metered device against the simulator, inside the private test network.

#include "ui/metering/metered_device.hpp"

#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/controller/device_fixture.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/output_lines.hpp"

namespace lumivane::testing {
namespace {

using Metered = Observed<MeteredDevice>;
using MeteredDeviceTest = DeviceTestBase<Metered>;

std::int64_t sequence_of(const Metered& device) {
  return device.meters()["sequence"].get<std::int64_t>();
}

TEST_F(MeteredDeviceTest, NotificationsBecomeLiveLevels) {
  connect();
  EXPECT_EQ(
      dump_json(device->meters()),
      R"({"valid": false, "levels": null, "age_seconds": null, "sequence": 0, "demo": false, "status": "waiting"})");
  // By the half-decibel scale these become 0.0, -0.5, -18.0 and, at the floor, -90.0, as checked
  // below.
  sim.start_meters(200, {0, 1, 36, 255});
  ASSERT_TRUE(eventually([&] { return sequence_of(*device) >= 3; }));

  const Json report = device->meters();
  EXPECT_EQ(report["status"], "live");
  EXPECT_EQ(report["valid"], true);
  EXPECT_EQ(dump_json(report["levels"]), "[0.0, -0.5, -18.0, -90.0]");
  EXPECT_LT(report["age_seconds"].get<double>(), 1.0);
  // Notifications never reach the exchanges: reads still work in the middle of the stream.
  sim.set_value(PARAM_GAIN, 2, 5);
  EXPECT_EQ(device->read_parameter(PARAM_GAIN, 2, DATATYPE_GAIN), 5);
}

TEST_F(MeteredDeviceTest, ANearMissIsNoNotification) {
  connect();
  Bytes near_miss = sim::meter_frame({1, 2, 3, 4}, 0);
  near_miss[35] = 0xfe;
  sim.send_raw(near_miss);
  // Waits until the device has dealt with the frame. Without this the sequence could be 0 merely
  // because nothing had arrived yet, and the test would pass without proving anything.
  ASSERT_TRUE(device->wait_handled(near_miss));
  EXPECT_EQ(sequence_of(*device), 0);
  EXPECT_TRUE(device->running());
}

TEST_F(MeteredDeviceTest, DisconnectClearsTheValuesButNotTheSequence) {
  connect();
  sim.start_meters(200, {10, 20, 30, 40});
  ASSERT_TRUE(eventually([&] { return sequence_of(*device) >= 3; }));
  // The stream has to end before the comparison, or the simulator's count would keep moving.
  // Equality is then awaited, as notifications already sent may still be on their way to the
  // device.
  sim.stop_meters();
  // Every notification sent is counted, whether anyone asked for a report or not.
  ASSERT_TRUE(eventually([&] {
    return sim.bytes_pending() == 0 && sequence_of(*device) == static_cast<std::int64_t>(sim.meters_sent());
  }));
  const std::int64_t counted = sequence_of(*device);

  device->disconnect();
  EXPECT_EQ(dump_json(device->meters()),
            R"({"valid": false, "levels": null, "age_seconds": null, "sequence": )" +
                std::to_string(counted) + R"(, "demo": false, "status": "offline"})");
  connect();
  EXPECT_EQ(device->meters()["status"], "waiting");
  // The count carries on over a reconnect while the report is back to waiting, so a new connection
  // does not start the sequence at 0 again.
  EXPECT_EQ(sequence_of(*device), counted);
}

TEST_F(MeteredDeviceTest, LostConnectionIsOfflineWithAGrowingAge) {
  connect();
  sim.start_meters(200, {10, 20, 30, 40});
  ASSERT_TRUE(eventually([&] { return sequence_of(*device) >= 1; }));
  sim.stop_meters();
  sim.close_connections();
  ASSERT_TRUE(eventually([&] { return !device->running(); }));
  const Json first = device->meters();
  EXPECT_EQ(first["status"], "offline");
  EXPECT_EQ(first["levels"], nullptr);
  // Rules out null first, because the report gives no age without a sample and get<double>() would
  // throw on it below.
  ASSERT_TRUE(first["age_seconds"].is_number_float());
  // Lets the clock move on, so that the second age is larger although no new sample can arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(device->meters()["age_seconds"].get<double>(), first["age_seconds"].get<double>());
}

// A metered device made without a transmit sink, as the backend makes its own device; that
// one is held to the same in device_mode_e2e_test.
class Silent : public MeteredDevice {
 public:
  Silent(std::string local_ip, std::string device_ip)
      : MeteredDevice(std::move(local_ip), std::move(device_ip), {.progress = print_lines, .transmit = {}}) {}
};

TEST(SilentVariant, PrintsEverythingButTransmitLines) {
  sim::DeviceSimulator sim(DEVICE_IP, DPRO_PORT);
  auto device = std::make_shared<Silent>(HOST_IP, DEVICE_IP);
  {
    // The capture ends with this block, so what disconnect() prints later is not part of the text
    // checked here.
    StdoutCapture out;
    device->connect();
    device->set_input_link(false);
    const std::string text = out.text();
    EXPECT_EQ(text.find("TX "), std::string::npos) << text;
    EXPECT_NE(text.find("\nCONNECTED\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nInitializing DPRO...\nInitialization request sent.\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\nINPUT LINK OFF (confirmed)\n")) << text;
  }
  // Shows that the missing TX lines are a matter of printing only: the simulator did receive the
  // initialization packet, and as its first frame.
  EXPECT_EQ(hex_lines(sim.frames()).front(), hex_string(INIT_PACKET));
  device->disconnect();
  try {
    // Has to throw. Reaching the next line is reported as a failure, since a catch block that is
    // never entered would otherwise pass unnoticed.
    device->send(INIT_PACKET, "INIT");
    ADD_FAILURE() << "sent while disconnected";
  } catch (const Failure& error) {
    EXPECT_EQ(std::string(error.what()), "DPRO is not connected.");
  }
}

}  // namespace
}  // namespace lumivane::testing
