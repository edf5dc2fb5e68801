// Confirmed writes, mirroring, the PAD rule and link changes against the simulator, inside
// the private test network.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/device_fixture.hpp"
#include "ui/common/errors.hpp"

namespace lumivane::testing {
namespace {

using DeviceWrites = DeviceTestBase<>;
using sim::Fault;

// Gives one string per expected frame, to compare with sent(), so that a wrong order shows up as
// readable lines.
std::vector<std::string> hex(const std::vector<Bytes>& frames) {
  return hex_lines(frames);
}

// A write takes three exchanges: the group's link flag is read to learn whether a partner must
// follow, the write goes out, and the same parameter is queried to compare the stored value. No
// link is on here, so each operation changes one channel.
TEST_F(DeviceWrites, EachWriteIsConfirmedAndReadBack) {
  connect();
  sim.set_value(PARAM_MODE, 2, 1);  // PAD needs Line mode
  struct Case {
    std::string name;
    std::function<void(DPRODevice&)> operation;
    int group;
    Bytes want_write;
  };
  const std::vector<Case> cases = {
      {"gain 24 dB on input 1", [](DPRODevice& d) { d.set_input_gain(1, 24); }, 1, write(0x04, 1, 5, 8)},
      {"phantom on input 2", [](DPRODevice& d) { d.set_phantom(2, true); }, 1, write(0x03, 2, 4, 1)},
      {"hpf on input 1", [](DPRODevice& d) { d.set_hpf(1, true); }, 1, write(0x01, 1, 4, 1)},
      {"line mode on input 1", [](DPRODevice& d) { d.set_mic_line(1, 1); }, 1, write(0x08, 1, 4, 1)},
      {"level 200 on output 1", [](DPRODevice& d) { d.set_output_raw(1, 200); }, 2, write(0x07, 1, 6, 200)},
      {"mute output 2", [](DPRODevice& d) { d.set_output_mute(2, true); }, 2, write(0x05, 2, 4, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier cases recorded, so that sent() shows this operation alone.
    sim.clear_frames();
    c.operation(*device);
    // The expected read-back is derived from the write itself: offsets 14, 16 and 22 give
    // parameter, channel and data type, and 27 the value the simulator should now hold. For the
    // first case these are 4, 1, 5 and 8.
    const int parameter = c.want_write[14], channel = c.want_write[16], datatype = c.want_write[22];
    EXPECT_EQ(sent(), hex({query(PARAM_LINK, c.group), c.want_write, query(parameter, channel, datatype)}));
    EXPECT_EQ(sim.value(parameter, channel), c.want_write[27]);
  }

  // PAD has a longer sequence, so it stays out of the table. The link flag is read twice: first to
  // find whose mode must be checked, then again at the start of the write, as for the other
  // parameters.
  sim.clear_frames();
  device->set_pad(2, true);
  EXPECT_EQ(sent(), hex({query(PARAM_LINK, 1), query(PARAM_MODE, 2), query(PARAM_LINK, 1),
                         write(0x02, 2, 4, 1), query(PARAM_PAD, 2)}));
  EXPECT_TRUE(sim.malformed().empty());
}

TEST_F(DeviceWrites, BadArgumentsSendNothing) {
  connect();
  struct Case {
    std::string name;
    std::function<void()> operation;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"gain off the grid", [&] { device->set_input_gain(1, 65); }, "Gain must use 3 dB steps."},
      {"level above a byte", [&] { device->set_output_raw(2, 256); }, "Value must fit in one byte."},
      {"mode 2", [&] { device->set_mic_line(1, 2); }, "Mic/Line value must be 0 or 1."},
      {"mute on output 3", [&] { device->set_output_mute(3, true); }, "Channel must be 1 or 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.operation();
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& error) {
      EXPECT_EQ(std::string(error.what()), c.want);
    }
  }
  // Not even the link query that opens a valid write has gone out, so arguments are checked before
  // any exchange with the device.
  EXPECT_EQ(sim.frame_count(), 0u);
}

// The channel the caller named is written and confirmed before its partner is touched. Targeting
// input 2 shows that the order follows the target and not the channel number.
TEST_F(DeviceWrites, LinkedWritesGoToTheTargetFirstThenThePartner) {
  connect();
  sim.set_value(PARAM_LINK, 1, 1);
  device->set_input_gain(2, 24);
  EXPECT_EQ(sent(), hex({query(PARAM_LINK, 1), write(0x04, 2, 5, 8), query(0x04, 2, 5), write(0x04, 1, 5, 8),
                         query(0x04, 1, 5)}));

  // The flag is read afresh for each operation, so a change on the device counts at once. 30 dB
  // goes to input 2 as 10, while input 1 keeps the 8 mirrored from the 24 dB write.
  sim.clear_frames();
  sim.set_value(PARAM_LINK, 1, 0);
  device->set_input_gain(2, 30);
  EXPECT_EQ(sent(), hex({query(PARAM_LINK, 1), write(0x04, 2, 5, 10), query(0x04, 2, 5)}));
  EXPECT_EQ(sim.value(PARAM_GAIN, 1), 8);

  // Each group has its own flag: this one is on for the outputs while the inputs' flag is still
  // off.
  sim.clear_frames();
  sim.set_value(PARAM_LINK, 2, 1);
  device->set_output_mute(1, true);
  EXPECT_EQ(sent(), hex({query(PARAM_LINK, 2), write(0x05, 1, 4, 1), query(0x05, 1), write(0x05, 2, 4, 1),
                         query(0x05, 2)}));
}

TEST_F(DeviceWrites, ReadBackMismatchFailsAndRollsNothingBack) {
  connect();
  // The fault changes the answer to the read-back and not the stored value: 24 / 3 = 8 is written,
  // and 9 is reported.
  sim.add_fault({Fault::Kind::readback, PARAM_GAIN, 1, 9, 1});
  try {
    device->set_input_gain(1, 24);
    ADD_FAILURE() << "accepted";
  } catch (const Failure& error) {
    EXPECT_EQ(std::string(error.what()), "DPRO readback mismatch: requested 8, received 9");
  }
  // The write had already taken effect when the comparison failed, so a caller that gets this
  // error can't assume that the old gain is still set.
  EXPECT_EQ(sim.value(PARAM_GAIN, 1), 8);
}

// The partner's error, whatever it is, becomes the cause of one failure.
TEST_F(DeviceWrites, PartnerFailureKeepsItsCause) {
  // The link is on so that each operation has a partner, and the faults are aimed at channel 2 so
  // that channel 1 succeeds first.
  connect();
  sim.set_value(PARAM_LINK, 1, 1);
  struct Case {
    std::string name;
    Fault fault;
    std::function<void()> operation;
    std::string want_cause;
    bool cause_is_timeout;
  };
  // The two causes differ in kind. A wrong read-back is found at once by comparing values, but an
  // echo of 5 where 8 was written doesn't count as a confirmation, so the wait goes on until it
  // times out.
  const std::vector<Case> cases = {
      {"partner read-back differs",
       {Fault::Kind::readback, PARAM_PHANTOM, 2, 0, 1},
       [&] { device->set_phantom(1, true); },
       "DPRO readback mismatch: requested 1, received 0",
       false},
      // Responses keep coming, but never with the written value: the 3.0 s run out.
      {"partner echoes another value",
       {Fault::Kind::echo_value, PARAM_GAIN, 2, 5, 0},
       [&] { device->set_input_gain(1, 24); },
       "No DPRO confirmation for parameter 0x04, channel 2",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.add_fault(c.fault);
    try {
      c.operation();
      ADD_FAILURE() << "accepted";
    } catch (const NetworkError& error) {
      // Handlers are tried in order, so this one stands before the handler for Failure to catch a
      // network error that reached the caller unwrapped.
      ADD_FAILURE() << "not wrapped: " << error.what();
    } catch (const Failure& error) {
      EXPECT_EQ(std::string(error.what()),
                "First channel changed, but linked partner failed; read both channels before retrying.");
      // Rethrowing a null exception_ptr is undefined behaviour, so the test must stop here if no
      // cause was kept.
      ASSERT_TRUE(error.cause());
      // Throwing the cause again recovers its type. TimeoutError has its own handler ahead of the
      // general one, so the kind of cause is checked as well as its text.
      try {
        std::rethrow_exception(error.cause());
      } catch (const TimeoutError& cause) {
        EXPECT_TRUE(c.cause_is_timeout);
        EXPECT_EQ(std::string(cause.what()), c.want_cause);
      } catch (const Error& cause) {
        EXPECT_FALSE(c.cause_is_timeout);
        EXPECT_EQ(std::string(cause.what()), c.want_cause);
      }
    }
    sim.clear_faults();
  }
  // Channel 1 keeps both new values, and neither failure, not even the timeout, stops the device.
  EXPECT_EQ(sim.value(PARAM_PHANTOM, 1), 1);
  EXPECT_EQ(sim.value(PARAM_GAIN, 1), 8);
  EXPECT_TRUE(device->running());
}

// Modes are checked before any PAD write, and reading stops at the first affected input found in
// Mic, so a refusal changes nothing. Mode 0 is Mic and 1 is Line.
TEST_F(DeviceWrites, PadOnlyInLineModeOfEveryAffectedInput) {
  connect();
  const std::string refusal =
      "PAD is available only in Line mode. Select Line for the affected inputs first.";
  struct Case {
    std::string name;
    bool linked;
    int mode1;
    int mode2;
    int channel;
    bool enabled;
    std::vector<Bytes> want_frames;
    bool want_refused;
  };
  // When linked, the mode of input 1 is read before that of input 2 whatever the target, while
  // writes go to the target first. The last case shows both: modes are read for 1 then 2, and PAD
  // is written to 2 then 1.
  const std::vector<Case> cases = {
      {"unlinked: only the target's mode counts",
       false,
       1,
       0,
       1,
       true,
       {query(9, 1), query(8, 1), query(9, 1), write(2, 1, 4, 1), query(2, 1)},
       false},
      {"unlinked, target in Mic", false, 1, 0, 2, true, {query(9, 1), query(8, 2)}, true},
      {"switching off in Mic is refused too", false, 0, 1, 1, false, {query(9, 1), query(8, 1)}, true},
      {"linked, the partner in Mic", true, 1, 0, 1, true, {query(9, 1), query(8, 1), query(8, 2)}, true},
      {"linked, input 1 in Mic stops the reading", true, 0, 1, 2, true, {query(9, 1), query(8, 1)}, true},
      {"linked, both in Line: mirrored",
       true,
       1,
       1,
       2,
       true,
       {query(9, 1), query(8, 1), query(8, 2), query(9, 1), write(2, 2, 4, 1), query(2, 2), write(2, 1, 4, 1),
        query(2, 1)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.set_value(PARAM_LINK, 1, c.linked);
    sim.set_value(PARAM_MODE, 1, c.mode1);
    sim.set_value(PARAM_MODE, 2, c.mode2);
    // PAD starts as the opposite of the request, so a read-back can match only once the write has
    // changed it.
    sim.set_value(PARAM_PAD, 1, !c.enabled);
    sim.set_value(PARAM_PAD, 2, !c.enabled);
    sim.clear_frames();
    bool refused = false;
    try {
      device->set_pad(c.channel, c.enabled);
    } catch (const InvalidInput& error) {
      refused = true;
      EXPECT_EQ(std::string(error.what()), refusal);
    }
    EXPECT_EQ(refused, c.want_refused);
    EXPECT_EQ(sent(), hex(c.want_frames));
  }
}

TEST_F(DeviceWrites, EnablingTheInputLinkReadsAllThenCopiesModeBeforePad) {
  connect();
  // Listed in the order of the copies. Mode leads because input 2 must be in Line before it can
  // take PAD. Gain 13 is a step count, 39 dB.
  const int values[][2] = {
      {PARAM_MODE, 1}, {PARAM_HPF, 1}, {PARAM_PAD, 1}, {PARAM_PHANTOM, 1}, {PARAM_GAIN, 13}};
  for (const auto& [parameter, value] : values) sim.set_value(parameter, 1, value);
  StdoutCapture out;
  device->set_input_link(true);

  // Input 1 is read in full before input 2 is written, so a failed read can't leave a half-made
  // copy.
  std::vector<Bytes> want = {query(8, 1), query(1, 1), query(2, 1), query(3, 1), query(4, 1, 5)};
  for (const auto& [parameter, value] : values) {
    const int datatype = parameter == PARAM_GAIN ? 5 : 4;
    want.push_back(write(parameter, 2, datatype, value));
    want.push_back(query(parameter, 2, datatype));
  }
  // The flag goes on last, after each copy has been read back, so the inputs aren't marked as
  // linked while they may still differ. That makes 5 reads, 10 copy frames and 2 for the flag, 17
  // in all.
  want.push_back(write(9, 1, 4, 1));
  want.push_back(query(9, 1));
  EXPECT_EQ(sent(), hex(want));
  for (const auto& [parameter, value] : values) EXPECT_EQ(sim.value(parameter, 2), value);
  EXPECT_EQ(device->input_linked(), true);
  EXPECT_TRUE(out.text().ends_with("\nINPUT LINK ON (confirmed)\n")) << out.text();
}

// Same pattern as the inputs: read both values from output 1, copy each to output 2 with a
// read-back, then set the flag. Level needs data type 6 in its queries as well as its write.
TEST_F(DeviceWrites, EnablingTheOutputLinkCopiesMuteThenLevel) {
  connect();
  sim.set_value(PARAM_MUTE, 1, 1);
  sim.set_value(PARAM_LEVEL, 1, 17);
  StdoutCapture out;
  device->set_output_link(true);
  EXPECT_EQ(sent(), hex({query(5, 1), query(7, 1, 6), write(5, 2, 4, 1), query(5, 2), write(7, 2, 6, 17),
                         query(7, 2, 6), write(9, 2, 4, 1), query(9, 2)}));
  EXPECT_EQ(device->output_linked(), true);
  EXPECT_NE(out.text().find("\nOUTPUT LINK ON (confirmed)\n"), std::string::npos);
}

TEST_F(DeviceWrites, DisablingALinkWritesOnlyTheFlag) {
  connect();
  struct Case {
    std::string name;
    int group;
    std::string want_line;
  };
  const std::vector<Case> cases = {
      {"inputs", 1, "INPUT LINK OFF (confirmed)\n"},
      {"outputs", 2, "OUTPUT LINK OFF (confirmed)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag starts on, so finding 0 afterwards proves that the call wrote it. Nothing is copied
    // or restored: both channels keep the values they have.
    sim.set_value(PARAM_LINK, c.group, 1);
    sim.clear_frames();
    StdoutCapture out;
    c.group == 1 ? device->set_input_link(false) : device->set_output_link(false);
    EXPECT_EQ(sent(), hex({write(9, c.group, 4, 0), query(9, c.group)}));
    EXPECT_EQ(sim.value(PARAM_LINK, c.group), 0);
    EXPECT_EQ(c.group == 1 ? device->input_linked() : device->output_linked(), false);
    EXPECT_TRUE(out.text().ends_with("\n" + c.want_line)) << out.text();
  }
}

TEST_F(DeviceWrites, AFailedCopyReadWritesNothing) {
  connect();
  sim.set_stream_faults({0, false, false, 3});  // the third read never gets an answer
  EXPECT_THROW(device->set_input_link(true), NetworkError);
  // Size tells the frames apart: a write has 28 bytes and a query 27.
  for (const Bytes& frame : sim.frames()) EXPECT_NE(frame.size(), 28u) << "wrote " << hex_string(frame);
  // Three of the five reads went out: the call ended at the unanswered one, with no retry.
  EXPECT_EQ(sim.frame_count(), 3u);
}

// Another thread's exchange never lands between a write, its read-back and its mirror.
TEST_F(DeviceWrites, OperationsHoldTheRequestLockThroughout) {
  connect();
  sim.set_value(PARAM_LINK, 1, 1);
  StdoutCapture quiet;
  std::atomic<bool> stop{false};
  // Keeps queries coming from a second thread, for a parameter the gain writes don't use, so that
  // its frames can be told from theirs.
  std::thread reader([&] {
    while (!stop) device->read_parameter(PARAM_MUTE, 1);
  });
  // Steps of 6 from 0 to 66 give 12 operations, each five frames long because the link is on.
  for (int gain = 0; gain <= 66; gain += 6) device->set_input_gain(1 + gain % 2, gain);
  stop = true;
  reader.join();

  const std::vector<Bytes> frames = sim.frames();
  const std::string mute_query = hex_string(query(PARAM_MUTE, 1));
  int writes = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The link query marks the start of an operation, followed by write, read-back, mirror and
    // mirror read-back. A mute query among those four would mean the lock was released midway;
    // between operations it is allowed.
    if (hex_string(frames[i]) != hex_string(query(PARAM_LINK, 1))) continue;
    ++writes;
    // Makes sure that i + 4 is a valid index before the inner loop uses it.
    ASSERT_LE(i + 5, frames.size());
    for (std::size_t k = 1; k <= 4; ++k) EXPECT_NE(hex_string(frames[i + k]), mute_query) << "at " << i + k;
  }
  // Guards against a scan that found no operations and so checked nothing.
  EXPECT_EQ(writes, 12);
}

}  // namespace
}  // namespace lumivane::testing
