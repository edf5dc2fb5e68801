// The device connection against the simulator, inside the private test network.

#include "ui/controller/dpro_device.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/device_fixture.hpp"
#include "ui/common/command_runner.hpp"
#include "ui/common/errors.hpp"
#include "ui/controller/local_network_advice.hpp"

namespace lumivane::testing {
namespace {

using DeviceConnection = DeviceTestBase<>;
using sim::Fault;
using sim::StreamFaults;

// Runs the action and turns its outcome into text, so one comparison checks both the exception
// type and its message. An Error, or a type derived from it, gives its bare message; another
// std::exception gets the prefix "other error: ", so the right words under the wrong type still
// fail. A normal return gives "no error".
template <class Error>
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("other error: ") + error.what();
  }
  return "no error";
}

TEST_F(DeviceConnection, ConnectPrintsItsProgressAndReadsBothLinks) {
  // The two link flags get different values before the connect, so reading them in swapped order
  // would show in the last two expectations.
  sim.set_value(PARAM_LINK, 1, 1);
  sim.set_value(PARAM_LINK, 2, 0);
  StdoutCapture out;
  device->connect();

  const std::string init = hex_string(INIT_PACKET);
  const std::string rule(72, '-');
  // The whole output has to match, not just a part of it. The local port is chosen by the system
  // at each connect, so the pattern accepts a number without a leading zero there; the dots of the
  // addresses are escaped to stand for themselves.
  const std::regex want(
      "\nConnecting to 169\\.254\\.217\\.249:49280\\.\\.\\.\n"
      "\nCONNECTED\n" +
      rule +
      "\nLocal  : 169\\.254\\.105\\.31:[1-9][0-9]*\n"
      "Remote : 169\\.254\\.217\\.249:49280\n" +
      rule +
      "\n"
      "\nInitializing DPRO\\.\\.\\.\n"
      "TX INIT: " +
      init +
      "\n"
      "Initialization request sent\\.\n"
      "TX PARAMETER 0x09 CH1: " +
      hex_string(query(PARAM_LINK, 1)) +
      "\n"
      "TX PARAMETER 0x09 CH2: " +
      hex_string(query(PARAM_LINK, 2)) + "\n");
  EXPECT_TRUE(std::regex_match(out.text(), want)) << out.text();

  EXPECT_EQ(sent(), (std::vector<std::string>{init, hex_string(query(PARAM_LINK, 1)),
                                              hex_string(query(PARAM_LINK, 2))}));
  EXPECT_TRUE(sim.malformed().empty());
  EXPECT_TRUE(device->running());
  // The link getters return an optional: an unread flag is nullopt, which equals neither true nor
  // false, so both lines also prove that the flag was read.
  EXPECT_EQ(device->input_linked(), true);
  EXPECT_EQ(device->output_linked(), false);
}

TEST_F(DeviceConnection, ReadsEachSettingWithItsDataType) {
  connect();
  struct Case {
    std::string name;
    int parameter;
    int channel;
    int datatype;
    int stored;
  };
  const std::vector<Case> cases = {
      {"gain of input 2", PARAM_GAIN, 2, DATATYPE_GAIN, 22},
      {"level of output 1", PARAM_LEVEL, 1, DATATYPE_LEVEL, 255},
      {"mode of input 1", PARAM_MODE, 1, DATATYPE_SWITCH, 1},
      {"mute of output 2", PARAM_MUTE, 2, DATATYPE_SWITCH, 0},
      {"output link flag", PARAM_LINK, 2, DATATYPE_SWITCH, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgetting earlier frames here lets the check below demand exactly one query per read, with
    // the data type of the case in it.
    sim.clear_frames();
    ASSERT_TRUE(sim.set_value(c.parameter, c.channel, c.stored));
    EXPECT_EQ(device->read_parameter(c.parameter, c.channel, c.datatype), c.stored);
    EXPECT_EQ(sent(), std::vector<std::string>{hex_string(query(c.parameter, c.channel, c.datatype))});
  }
  EXPECT_TRUE(sim.malformed().empty());
}

TEST_F(DeviceConnection, StaleResponsesAreDrainedBeforeAnExchange) {
  connect();
  const Bytes stale = sim::response_frame(PARAM_GAIN, 1, 7);
  sim.send_raw(stale);
  // The unasked answer must have passed through the receive thread before the read starts.
  // Otherwise it could arrive during the exchange, where an answer for the same parameter and
  // channel would rightly count, and the read would return 7.
  ASSERT_TRUE(device->wait_handled(stale));
  sim.set_value(PARAM_GAIN, 1, 3);
  EXPECT_EQ(device->read_parameter(PARAM_GAIN, 1, DATATYPE_GAIN), 3);
}

TEST_F(DeviceConnection, ResponsesForOtherAddressesAndValuesAreSkipped) {
  connect();
  for (const auto kind : {Fault::Kind::other_first, Fault::Kind::stale_first}) {
    sim.add_fault({kind, PARAM_GAIN, 1, 0, 0});
  }
  sim.set_value(PARAM_GAIN, 1, 4);
  EXPECT_EQ(device->read_parameter(PARAM_GAIN, 1, DATATYPE_GAIN), 4);
  // A write is confirmed by its own value, not by the old value arriving first.
  device->set_input_gain(1, 30);
  // The 30 passed in is stored as 10 on the device, so 10 is also the value the echo has to carry.
  EXPECT_EQ(sim.value(PARAM_GAIN, 1), 10);
}

// The device stores the written value but echoes another: however many responses arrive,
// none confirms the write, so it ends in the time-out although a read-back would agree.
TEST_F(DeviceConnection, AWriteIsConfirmedOnlyByAnEchoOfItsOwnValue) {
  connect();
  // The echo carries 4 while the packet carries 10, so parameter and channel match and only the
  // value differs.
  sim.add_fault({Fault::Kind::echo_value, PARAM_GAIN, 1, 4, 0});
  EXPECT_EQ(error_of<TimeoutError>([&] { device->set_input_gain(1, 30); }),
            "No DPRO confirmation for parameter 0x04, channel 1");
  EXPECT_EQ(sim.value(PARAM_GAIN, 1), 10);
  // The link flag of channel 1 is queried first, then a single gain packet goes out with 10 for
  // the requested 30. The exact list also rules out a resend and a read-back after the time-out.
  EXPECT_EQ(sent(), (std::vector<std::string>{hex_string(query(PARAM_LINK, 1)), hex_string(write(PARAM_GAIN, 1, DATATYPE_GAIN, 10))}));
  EXPECT_TRUE(device->running());
}

TEST_F(DeviceConnection, SurvivesAnyChunkingOfTheStream) {
  connect();
  struct Case {
    std::string name;
    StreamFaults faults;
  };
  // The first number is the size of each write in bytes, with 0 where the stream is not cut; the
  // two flags put a meter notification and an unknown frame in front of the response.
  const std::vector<Case> cases = {
      {"one byte per write", {1, false, false, 0}},
      {"five bytes per write", {5, false, false, 0}},
      {"meter notification and response in one write", {0, true, false, 0}},
      {"unknown frame before every response", {0, false, true, 0}},
      {"all three frames in one write", {0, true, true, 0}},
      {"all three frames cut in sevens", {7, true, true, 0}},
  };
  int value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.set_stream_faults(c.faults);
    // The value changes with each case, 1 to 6 here, and the remainder keeps it from 0 to 22
    // should cases be added. An answer left over from the case before would therefore not pass as
    // the new one.
    value = (value + 1) % 23;
    sim.set_value(PARAM_GAIN, 2, value);
    EXPECT_EQ(device->read_parameter(PARAM_GAIN, 2, DATATYPE_GAIN), value);
    // Odd values switch the filter on and even ones off, so from the second case on each write
    // reverses what the previous one left and a lost write shows.
    device->set_hpf(1, value % 2 == 1);
    EXPECT_EQ(sim.value(PARAM_HPF, 1), value % 2);
    EXPECT_TRUE(device->running());
  }
}

TEST_F(DeviceConnection, MonitorPrintsEachChunkAsRead) {
  connect();
  sim.set_stream_faults({0, true, false, 0});
  device->rx_monitor = true;
  StdoutCapture out;
  device->read_parameter(PARAM_PAD, 1);
  // A frame is one byte longer than the number in its third and fourth bytes: 0x2a is 42, so the
  // meter frame has 43 bytes, 4 shown and 39 matched; 0x14 is 20, so the response has 21, 4 and
  // 17. Together they make the 64 bytes of one read. The pattern is searched for, not matched
  // whole, because the transmit line is in the output too.
  const std::regex want("\nRX 64 bytes: 3b 01 00 2a( [0-9a-f]{2}){39} 3b 01 00 14( [0-9a-f]{2}){17}\n");
  EXPECT_TRUE(std::regex_search(out.text(), want)) << out.text();
}

TEST_F(DeviceConnection, BadEnvelopeEndsTheConnectionAndTheWaitingExchange) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string want_line;
  };
  // The second case sends four bytes only. A length of 0x0a announces 11 bytes in total, and the
  // error has to come from that number alone, without waiting for the other seven.
  const std::vector<Case> cases = {
      {"bad header", {0x3c, 0x01, 0x00, 0x14, 0x00}, "\nRX ERROR: Invalid DPRO frame header\n"},
      {"total length 11, only its envelope sent",
       {0x3b, 0x01, 0x00, 0x0a},
       "\nRX ERROR: Invalid DPRO frame length\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear_faults();
    // Each case ends with the connection lost, so each one starts by connecting again. This also
    // empties the simulator's frame list, which the wait for one frame below relies on.
    connect();
    sim.add_fault({Fault::Kind::silent, PARAM_MUTE, 1, 0, 0});
    // Declared before the future on purpose: the future is destroyed first and waits for its task,
    // so standard output is restored after the exchange has ended, even if an assertion returns
    // early.
    StdoutCapture out;
    auto exchange = std::async(std::launch::async, [&] {
      return error_of<NetworkError>([&] { device->read_parameter(PARAM_MUTE, 1); });
    });
    // The query has reached the simulator at this point, so the exchange has begun and the bad
    // bytes hit it while it waits, rather than before it starts.
    ASSERT_TRUE(sim.wait_for_frames(1, BOUND));
    sim.send_raw(c.bytes);
    ASSERT_EQ(exchange.wait_for(BOUND), std::future_status::ready);
    EXPECT_EQ(exchange.get(), "DPRO disconnected while waiting for confirmation.");
    EXPECT_NE(out.text().find(c.want_line), std::string::npos) << out.text();
    EXPECT_FALSE(device->running());
    EXPECT_EQ(error_of<Failure>([&] { device->read_parameter(PARAM_MUTE, 1); }), "DPRO is not connected.");
  }
}

TEST_F(DeviceConnection, DeviceClosingTheConnectionIsNoError) {
  connect();
  StdoutCapture out;
  sim.close_connections();
  // The receive thread notices the closed connection in its own time, so the state is polled
  // instead of checked once.
  ASSERT_TRUE(eventually([&] { return !device->running(); }));
  EXPECT_EQ(error_of<Failure>([&] { device->send(INIT_PACKET, "INIT"); }), "DPRO is not connected.");
  EXPECT_EQ(error_of<Failure>([&] { device->read_parameter(PARAM_GAIN, 1, DATATYPE_GAIN); }),
            "DPRO is not connected.");
  // Empty output means more than no error line: the two refused calls must not have printed a
  // transmit line either.
  EXPECT_EQ(out.text(), "");
}

TEST_F(DeviceConnection, TimeoutKeepsTheConnectionAndTheLateAnswerIsDrained) {
  connect();
  sim.set_value(PARAM_GAIN, 1, 6);
  // The answer is held back 3.5 s, past the 3.0 s wait, so it arrives about half a second after
  // the time-out was reported.
  sim.add_fault({Fault::Kind::delay, PARAM_GAIN, 1, 3500, 1});
  EXPECT_EQ(error_of<TimeoutError>([&] { device->read_parameter(PARAM_GAIN, 1, DATATYPE_GAIN); }),
            "No DPRO confirmation for parameter 0x04, channel 1");
  EXPECT_TRUE(device->running());
  ASSERT_TRUE(device->wait_handled(sim::response_frame(PARAM_GAIN, 1, 6)));  // the late answer
  sim.set_value(PARAM_GAIN, 1, 9);
  // The late answer carried 6 for the same parameter and channel. Getting 9 shows that it was
  // thrown away before this exchange.
  EXPECT_EQ(device->read_parameter(PARAM_GAIN, 1, DATATYPE_GAIN), 9);
}

TEST_F(DeviceConnection, AFrameThatNeverEndsLosesTheConnectionAtATimeOut) {
  connect();
  StdoutCapture out;
  // A header announcing 257 bytes, then two: the device's answers vanish into that frame.
  sim.send_raw({0x3b, 0x01, 0x01, 0x00, 0x00, 0x00});
  // The first exchange may begin before those bytes are in; the next one surely does not.
  for (int exchange = 0; exchange < 2 && device->running(); ++exchange) {
    // The six raw bytes precede any answer in the stream, so the frame still wants 251 bytes. Two
    // answers of 21 bytes each cannot fill it, and both exchanges time out.
    EXPECT_EQ(error_of<TimeoutError>([&] { device->read_parameter(PARAM_MUTE, 1); }),
              "No DPRO confirmation for parameter 0x05, channel 1");
  }
  EXPECT_FALSE(device->running());
  EXPECT_NE(out.text().find("\nRX ERROR: Incomplete DPRO frame: the rest never came\n"), std::string::npos)
      << out.text();
  EXPECT_EQ(error_of<Failure>([&] { device->read_parameter(PARAM_MUTE, 1); }), "DPRO is not connected.");
  EXPECT_TRUE(sim.wait_until([&] { return sim.connections_open() == 0; }, BOUND));
}

TEST_F(DeviceConnection, DisconnectFromAnotherThreadEndsTheExchange) {
  connect();
  sim.add_fault({Fault::Kind::silent, PARAM_LEVEL, 2, 0, 0});
  StdoutCapture out;
  auto exchange = std::async(std::launch::async, [&] {
    return error_of<NetworkError>([&] { device->read_parameter(PARAM_LEVEL, 2, DATATYPE_LEVEL); });
  });
  // Disconnecting before the query is out would test a refused call instead of an interrupted
  // wait.
  ASSERT_TRUE(sim.wait_for_frames(1, BOUND));
  device->disconnect();
  ASSERT_EQ(exchange.wait_for(BOUND), std::future_status::ready);
  EXPECT_EQ(exchange.get(), "DPRO disconnected while waiting for confirmation.");
  EXPECT_FALSE(device->running());
  // The link flags belong to a connection; after the disconnect they are unknown again, not false.
  EXPECT_EQ(device->input_linked(), std::nullopt);
  EXPECT_EQ(out.text().find("RX ERROR"), std::string::npos) << out.text();
  EXPECT_TRUE(sim.wait_until([&] { return sim.connections_open() == 0; }, BOUND));
}

TEST_F(DeviceConnection, DisconnectIsHarmlessInAnyState) {
  StdoutCapture out;
  device->disconnect();
  device->disconnect();
  EXPECT_FALSE(device->running());
  EXPECT_EQ(out.text(), "");
}

TEST_F(DeviceConnection, ReconnectReplacesTheConnection) {
  connect();
  connect();
  EXPECT_EQ(sim.connections_accepted(), 2u);
  // The old connection may still be closing on the simulator's side when the second connect
  // returns, so the count is waited for.
  EXPECT_TRUE(sim.wait_until([&] { return sim.connections_open() == 1; }, BOUND));
  sim.set_value(PARAM_PHANTOM, 2, 1);
  EXPECT_EQ(device->read_parameter(PARAM_PHANTOM, 2), 1);
}

TEST_F(DeviceConnection, DroppingTheLastOwnerWhileConnectedEndsEverything) {
  connect();
  sim.start_meters(500, {1, 2, 3, 4});
  // Five more frames after the current count show that the receive thread is busy with meters when
  // the owner goes away.
  ASSERT_TRUE(device->wait_handled(device->handled() + 5));
  device.reset();
  EXPECT_TRUE(sim.wait_until([&] { return sim.connections_open() == 0; }, BOUND));
  // The fixture's destructor calls disconnect through this pointer, so it must not stay null.
  device = std::make_shared<TestDevice>(HOST_IP, DEVICE_IP, printed_device_lines());
}

// Writes frames without the transmit line, so a test can send many large ones.
class QuietSender : public TestDevice {
 public:
  using TestDevice::TestDevice;
  void send_quietly(ByteView frame) { _send_frame(frame); }
};

using PartialSend = DeviceTestBase<QuietSender>;

TEST_F(PartialSend, AFrameWrittenOnlyInPartLosesTheConnection) {
  connect();
  sim.set_reading(false);
  // Large frames fill the socket buffers on both sides until a send times out part-way.
  Bytes big(60000, 0);
  // The header has to agree with the buffer: 0xea5f is 59999, and one more makes the 60000 bytes
  // of the frame.
  big[0] = 0x3b;
  big[1] = 0x01;
  big[2] = 0xea;
  big[3] = 0x5f;
  std::string failure;
  for (int sent = 0; sent < 2000 && failure.empty(); ++sent) {
    try {
      device->send_quietly(big);
    } catch (const NetworkError& error) {
      failure = error.what();
    }
  }
  EXPECT_NE(failure, "") << "the buffers never filled";
  EXPECT_FALSE(device->running());
  // Nothing more goes out: the rest of the cut frame would be taken for a new one.
  EXPECT_EQ(error_of<Failure>([&] { device->send_quietly(INIT_PACKET); }), "DPRO is not connected.");
}

// A device whose frame writes each take 0.95 s, as a write into full socket buffers may
// (the socket's write bound is 1.0 s).
class SlowWriter : public TestDevice {
 public:
  using TestDevice::TestDevice;
  void send(ByteView packet, const std::string& description) override {
    // The pause comes before the real send, so to the caller it is part of the write. It affects
    // only exchanges that send through this virtual method.
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(950));
    TestDevice::send(packet, description);
  }
  std::atomic<bool> slow{false};
};

using SlowWrite = DeviceTestBase<SlowWriter>;

// The answer comes 2.1 s after the device got the frame: within a wait of 3.0 s that starts
// once the frame is sent, too late for one that started before the 0.95 s write.
TEST_F(SlowWrite, TheConfirmationWaitStartsOnceTheFrameIsSent) {
  connect();
  struct Case {
    std::string name;
    int parameter;
    int channel;
    std::function<int()> exchange;  // the value it returns or reads back
    int want;
  };
  const std::vector<Case> cases = {
      {"a read", PARAM_GAIN, 1, [&] { return device->read_parameter(PARAM_GAIN, 1, DATATYPE_GAIN); }, 6},
      {"a write's echo", PARAM_MUTE, 2,
       [&] {
         device->set_output_mute(2, true);
         return sim.value(PARAM_MUTE, 2).value_or(-1);
       },
       1},
  };
  sim.set_value(PARAM_GAIN, 1, 6);
  // Switched on after the connect, so that its own frames are not slowed.
  device->slow = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With 0.95 s for the write, the answer comes 3.05 s after the call began: too late for a wait
    // of 3.0 s counted from there, but 0.9 s early for one counted from the end of the write.
    sim.add_fault({Fault::Kind::delay, c.parameter, c.channel, 2100, 1});
    StdoutCapture quiet;
    EXPECT_EQ(error_of<TimeoutError>([&] { EXPECT_EQ(c.exchange(), c.want); }), "no error");
    sim.clear_faults();
  }
}

// Where the lines of a device go by what it was made with: a device made without sinks, or
// with a sink left unnamed, prints; only a sink set empty on purpose is silent.
TEST(DeviceLinesChoice, APlainDevicePrintsUnlessSilenceIsChosen) {
  sim::DeviceSimulator sim(DEVICE_IP, DPRO_PORT);
  struct Case {
    std::string name;
    std::function<std::shared_ptr<DPRODevice>()> make;
    bool progress;
    bool transmit;
  };
  const std::vector<Case> cases = {
      {"made without line sinks", [] { return std::make_shared<DPRODevice>(HOST_IP, DEVICE_IP); }, true, true},
      {"made with empty braces", [] { return std::make_shared<DPRODevice>(HOST_IP, DEVICE_IP, DeviceLines{}); },
       true, true},
      {"naming only the progress sink",
       [] { return std::make_shared<DPRODevice>(HOST_IP, DEVICE_IP, DeviceLines{.progress = print_lines}); }, true,
       true},
      {"the quiet variant's choice: no transmit lines",
       [] {
         return std::make_shared<DPRODevice>(HOST_IP, DEVICE_IP,
                                             DeviceLines{.progress = print_lines, .transmit = {}});
       },
       true, false},
      {"silence chosen for both",
       [] { return std::make_shared<DPRODevice>(HOST_IP, DEVICE_IP, DeviceLines{.progress = {}, .transmit = {}}); },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto device = c.make();
    StdoutCapture out;
    device->connect();
    device->read_parameter(PARAM_GAIN, 2, DATATYPE_GAIN);
    device->disconnect();
    const std::string text = out.text();
    EXPECT_EQ(text.find("\nCONNECTED\n") != std::string::npos, c.progress) << text;
    // This line goes with the progress sink although it reports a transmission; the bytes
    // themselves go to the transmit sink.
    EXPECT_EQ(text.find("\nInitialization request sent.\n") != std::string::npos, c.progress) << text;
    EXPECT_EQ(text.find("TX INIT: " + hex_string(INIT_PACKET) + "\n") != std::string::npos, c.transmit) << text;
    EXPECT_EQ(text.find("TX PARAMETER 0x04 CH2: ") != std::string::npos, c.transmit) << text;
    if (!c.progress && !c.transmit) {
      EXPECT_EQ(text, "");
    }
  }
}

TEST(DeviceConnectFailure, FailsWithTheStepThatFailed) {
  struct Case {
    std::string name;  // why the connect cannot work
    std::string local_ip;
    std::string device_ip;
    std::string want_kind;
  };
  const std::vector<Case> cases = {
      {"nothing listens on the device address", HOST_IP, DEVICE_IP, "network"},
      {"the local address is on no interface of this host", "169.254.200.200", DEVICE_IP, "network"},
      {"the device address is no IPv4 address", HOST_IP, "169.254.1", "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = std::make_shared<DPRODevice>(c.local_ip, c.device_ip, printed_device_lines());
    StdoutCapture out;
    std::string kind = "none";
    try {
      device->connect();
    } catch (const NetworkError&) {
      kind = "network";
    } catch (const InvalidInput&) {
      kind = "invalid";
    }
    EXPECT_EQ(kind, c.want_kind);
    EXPECT_FALSE(device->running());
    // The same single line is expected for the malformed address too, so it has to be printed
    // before the address is parsed.
    EXPECT_EQ(out.text(), "\nConnecting to " + c.device_ip + ":49280...\n");
  }
}

// A route the host refuses at once (as macOS's Local Network privacy does) fails the connect
// with the operating system's words; the advice to allow Lumivane is macOS's alone.
TEST(DeviceConnectFailure, AnUnreachableRouteSaysTheHostsWords) {
  const std::string refused_ip = "10.77.0.1";
  const auto route =
      run_command({"ip", "route", "add", "unreachable", refused_ip + "/32"}, std::chrono::seconds(10));
  // Without the route the connect would fail in some other way, and the checks below would say
  // nothing about a refusal.
  ASSERT_EQ(route.exit_status, 0);
  auto device = std::make_shared<DPRODevice>(HOST_IP, refused_ip, printed_device_lines());
  StdoutCapture out;
  // The expected message is built from the error code and the time the connect took, so the clock
  // starts right before the call.
  const auto started = std::chrono::steady_clock::now();
  try {
    device->connect();
    ADD_FAILURE() << "connected through an unreachable route";
  } catch (const TimeoutError& error) {
    ADD_FAILURE() << "a refused route is no time-out: " << error.what();
  } catch (const NetworkError& error) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error.code().value(), EHOSTUNREACH);
    EXPECT_EQ(error.message(), device_network_message(THIS_HOST, EHOSTUNREACH, elapsed));
#ifndef __APPLE__
    EXPECT_EQ(error.message(), os_message(EHOSTUNREACH));
#endif
  }
  EXPECT_FALSE(device->running());
}

}  // namespace
}  // namespace lumivane::testing
