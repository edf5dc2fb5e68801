/*
 * Pins the DPRO wire format byte for byte, with no socket or device involved. The tests walk
 * tables of named cases: one compares built frames with literal hex, one checks which error wins
 * when arguments are bad, and one checks that a ParameterWrite holds the validated fields and
 * encodes to the same frames as the builders. The response test goes the other way, from received
 * bytes to a kind, an address and a value. The last one covers the text forms of bytes,
 * descriptions and transmit lines. No state passes between tests, so they can run in any order.
 */
#include "ui/controller/dpro_protocol.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hex.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using testing::from_hex;

// Writes are 28 bytes and queries 27. Bytes 2-3 hold the length less one, so 00 1b is 27 for a
// write and 00 1a is 26 for a query. Byte 10 matches the number of bytes from itself to the end:
// 12 hex is 18, or 28 less 10, and 11 hex is 17, or 27 less 10. A builder that gains or loses a
// byte must change both.
TEST(DPROProtocol, BuildersLayOutTheExactBytes) {
  struct Case {
    std::string name;
    // Held as a callable so that the builder runs inside the loop, under the trace that names its
    // case.
    std::function<Bytes()> build;
    std::string want;
  };
  // The parameter sits at offset 14 and the channel at 16, both repeated at 18 and 20, with the
  // data type at 22. A write ends in its value at 27: 24 dB is 24 / 3 = 8, and 66 dB is 66 / 3 =
  // 22, or 16 hex. A query carries no value and has 01 at offset 24, where a write has 00.
  const std::vector<Case> cases = {
      {"gain 24 dB on input 1", [] { return DPROProtocol::input_gain(1, 24); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 04 00 01 01 04 00 01 01 05 00 00 00 01 08"},
      {"gain 66 dB is value 22", [] { return DPROProtocol::input_gain(2, 66); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 04 00 02 01 04 00 02 01 05 00 00 00 01 16"},
      {"gain 0 dB is value 0", [] { return DPROProtocol::input_gain(1, 0); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 04 00 01 01 04 00 01 01 05 00 00 00 01 00"},
      {"read-back query of input 1 gain", [] { return DPROProtocol::parameter_query(0x04, 1, 0x05); },
       "3b 01 00 1a 00 00 00 01 01 00 11 00 00 00 04 00 01 01 04 00 01 01 05 00 01 00 00"},
      {"input link query defaults to data type 04", [] { return DPROProtocol::parameter_query(0x09, 1); },
       "3b 01 00 1a 00 00 00 01 01 00 11 00 00 00 09 00 01 01 09 00 01 01 04 00 01 00 00"},
      {"output link on", [] { return DPROProtocol::output_link_state(true); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 09 00 02 01 09 00 02 01 04 00 00 00 01 01"},
      {"output link on through parameter_packet",
       [] { return DPROProtocol::parameter_packet(0x09, 2, 4, 1); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 09 00 02 01 09 00 02 01 04 00 00 00 01 01"},
      {"input link off", [] { return DPROProtocol::input_link_state(false); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 09 00 01 01 09 00 01 01 04 00 00 00 01 00"},
      {"phantom on input 2", [] { return DPROProtocol::phantom(2, true); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 03 00 02 01 03 00 02 01 04 00 00 00 01 01"},
      {"hpf off on input 1", [] { return DPROProtocol::hpf(1, false); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 01 00 01 01 01 00 01 01 04 00 00 00 01 00"},
      {"pad on input 1", [] { return DPROProtocol::pad(1, true); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 02 00 01 01 02 00 01 01 04 00 00 00 01 01"},
      {"line mode on input 2", [] { return DPROProtocol::mic_line(2, 1); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 08 00 02 01 08 00 02 01 04 00 00 00 01 01"},
      {"output level 255 ends in ff", [] { return DPROProtocol::output_level_raw(1, 255); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 07 00 01 01 07 00 01 01 06 00 00 00 01 ff"},
      {"output 2 muted", [] { return DPROProtocol::output_mute(2, true); },
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 05 00 02 01 05 00 02 01 04 00 00 00 01 01"},
      {"settings block query", [] { return DPROProtocol::link_commit(); },
       "3b 01 00 1a 00 00 00 01 01 00 11 00 00 00 0d 00 03 01 0d 00 03 01 04 00 01 00 00"},
      {"initialization request", [] { return INIT_PACKET; },
       "3b 01 00 1a 00 00 00 01 01 00 11 00 00 00 02 00 01 02 02 00 01 02 0b 00 01 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text goes through from_hex and back, so both sides share one spacing and letter
    // case, and a mismatch prints as readable hex.
    EXPECT_EQ(hex_string(c.build()), hex_string(from_hex(c.want)));
  }
}

// The caller sees the message of the first check that fails, so the order of the checks is part of
// the contract. Several cases break two or more rules at once and pass only if the right one is
// reported.
TEST(DPROProtocol, BuildersRefuseBadArgumentsInTheStatedOrder) {
  struct Case {
    std::string name;
    std::function<Bytes()> build;
    std::string want;
  };
  // 67 is above 66 and also off the grid (3 x 22 + 1), so it shows that range goes before step. -3
  // is a multiple of 3 and 65 is in range, so each of them fails one check alone. On channel 3, 67
  // breaks three rules and still reports the range, while 24 is a valid gain and lets the channel
  // check speak.
  const std::vector<Case> cases = {
      // The range check comes before the step check.
      {"gain above range", [] { return DPROProtocol::input_gain(1, 67); },
       "Gain must be between 0 and 66 dB."},
      {"negative gain", [] { return DPROProtocol::input_gain(1, -3); }, "Gain must be between 0 and 66 dB."},
      {"gain off the 3 dB grid", [] { return DPROProtocol::input_gain(1, 65); }, "Gain must use 3 dB steps."},
      // Gain checks come before the channel check.
      {"gain off range on channel 3", [] { return DPROProtocol::input_gain(3, 67); },
       "Gain must be between 0 and 66 dB."},
      {"valid gain on channel 3", [] { return DPROProtocol::input_gain(3, 24); }, "Channel must be 1 or 2."},
      // The value check comes before the channel check.
      {"value 256 and channel 3", [] { return DPROProtocol::parameter_packet(0x07, 3, 6, 256); },
       "Value must fit in one byte."},
      {"output level -1", [] { return DPROProtocol::output_level_raw(1, -1); },
       "Value must fit in one byte."},
      {"channel 0", [] { return DPROProtocol::output_mute(0, true); }, "Channel must be 1 or 2."},
      // The mode check comes before the channel check.
      {"mic/line 2 on channel 3", [] { return DPROProtocol::mic_line(3, 2); },
       "Mic/Line value must be 0 or 1."},
      {"mic/line -1", [] { return DPROProtocol::mic_line(1, -1); }, "Mic/Line value must be 0 or 1."},
      {"mic/line 1 on channel 3", [] { return DPROProtocol::mic_line(3, 1); }, "Channel must be 1 or 2."},
      {"query on channel 3", [] { return DPROProtocol::parameter_query(0x09, 3); },
       "Channel must be 1 or 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.build();
      // Without this line a builder that accepts the bad argument would pass unnoticed, since the
      // message is compared in the handler alone.
      ADD_FAILURE() << "built a frame";
    } catch (const InvalidInput& error) {
      EXPECT_EQ(std::string(error.what()), c.want);
    }
  }
}

// Keeps two routes to the same bytes in step: the fields of a ParameterWrite encoded by frame(),
// and the direct builders. Changing the layout or the gain scaling on one route fails here unless
// the other follows.
TEST(ParameterWrite, CarriesWhatItsBuilderValidatedAndEncodesToTheSameFrames) {
  struct Case {
    std::string name;
    ParameterWrite write;
    ParameterWrite want;
    Bytes want_frame;  // the byte-string builder's frame
  };
  // Expected fields are in the order parameter, channel, data type, value. Gain is stored already
  // scaled, 66 dB as 22, with data type 5; the raw level uses 6 and the others 4. A link flag has
  // no channel of its own, so the group takes that place: 1 for inputs, 2 for outputs.
  const std::vector<Case> cases = {
      {"gain is counted in 3 dB steps",
       ParameterWrite::input_gain(2, 66),
       {0x04, 2, 0x05, 22},
       DPROProtocol::input_gain(2, 66)},
      {"phantom on", ParameterWrite::phantom(1, true), {0x03, 1, 0x04, 1}, DPROProtocol::phantom(1, true)},
      {"hpf off", ParameterWrite::hpf(2, false), {0x01, 2, 0x04, 0}, DPROProtocol::hpf(2, false)},
      {"pad on", ParameterWrite::pad(1, true), {0x02, 1, 0x04, 1}, DPROProtocol::pad(1, true)},
      {"line mode", ParameterWrite::mic_line(2, 1), {0x08, 2, 0x04, 1}, DPROProtocol::mic_line(2, 1)},
      {"raw level",
       ParameterWrite::output_level_raw(1, 255),
       {0x07, 1, 0x06, 255},
       DPROProtocol::output_level_raw(1, 255)},
      {"mute", ParameterWrite::output_mute(2, true), {0x05, 2, 0x04, 1}, DPROProtocol::output_mute(2, true)},
      {"input link flag",
       ParameterWrite::link_state(GROUP_INPUTS, false),
       {0x09, 1, 0x04, 0},
       DPROProtocol::input_link_state(false)},
      {"output link flag",
       ParameterWrite::link_state(GROUP_OUTPUTS, true),
       {0x09, 2, 0x04, 1},
       DPROProtocol::output_link_state(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write, c.want);
    EXPECT_EQ(hex_string(c.write.frame()), hex_string(c.want_frame));
    // These offsets hold for writes. The value at 27, for one, lies past the end of a 27-byte
    // query.
    EXPECT_EQ(c.write.frame()[WRITE_PARAMETER_OFFSET], c.want.parameter);
    EXPECT_EQ(c.write.frame()[WRITE_CHANNEL_OFFSET], c.want.channel);
    EXPECT_EQ(c.write.frame()[WRITE_DATATYPE_OFFSET], c.want.datatype);
    EXPECT_EQ(c.write.frame()[WRITE_VALUE_OFFSET], c.want.value);
    // The read-back must name the same parameter, channel and data type as the write, or the value
    // that returns says nothing about it.
    EXPECT_EQ(hex_string(c.write.query_frame()),
              hex_string(DPROProtocol::parameter_query(c.want.parameter, c.want.channel, c.want.datatype)));
  }
}

// Two separate questions are put to each frame: is it a parameter response, and does it name this
// parameter and channel. Neither answer implies the other, so a caller needs both before using the
// value.
TEST(DPROProtocol, RecognisesAndMatchesResponses) {
  const std::string gain_echo = "3b 01 00 14 00 00 00 03 01 00 0b 00 00 00 04 00 01 01 00 00 08";
  struct Case {
    std::string name;
    std::string frame;
    bool response;
    bool matches_gain_1;  // parameter 04, channel 1
  };
  // The kind depends on the length of 21 and on fixed bytes such as 03 at offset 7 and 0b at 10;
  // the match depends on offsets 14, 16 and 17. So a frame for channel 2 is a response that
  // doesn't match, while the 22-byte frame matches but is no response.
  const std::vector<Case> cases = {
      {"confirming response", gain_echo, true, true},
      {"any bytes at offsets 18-19", "3b 01 00 14 00 00 00 03 01 00 0b 00 00 00 04 00 01 01 ff 7e 08", true,
       true},
      {"another channel", "3b 01 00 14 00 00 00 03 01 00 0b 00 00 00 04 00 02 01 00 00 08", true, false},
      {"another parameter", "3b 01 00 14 00 00 00 03 01 00 0b 00 00 00 03 00 01 01 00 00 08", true, false},
      {"address byte 17 not 01", "3b 01 00 14 00 00 00 03 01 00 0b 00 00 00 04 00 01 02 00 00 08", true,
       false},
      {"offset 7 says request", "3b 01 00 14 00 00 00 01 01 00 0b 00 00 00 04 00 01 01 00 00 08", false,
       true},
      {"offset 10 differs", "3b 01 00 14 00 00 00 03 01 00 0c 00 00 00 04 00 01 01 00 00 08", false, true},
      {"offset 11 differs", "3b 01 00 14 00 00 00 03 01 00 0b 01 00 00 04 00 01 01 00 00 08", false, true},
      {"22 bytes", gain_echo + " 00", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = from_hex(c.frame);
    EXPECT_EQ(is_parameter_response(frame), c.response);
    EXPECT_EQ(response_matches(frame, 0x04, 1), c.matches_gain_1);
  }
  // The value is the last of the 21 bytes, at offset 20, in the same 3 dB steps as a write: 8 is
  // 24 dB.
  EXPECT_EQ(response_value(from_hex(gain_echo)), 8);
}

TEST(DPROProtocol, TextForms) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // A space goes between bytes and none after the last, so no bytes give an empty string. The
  // parameter is padded to two hex digits: 4 prints as 0x04.
  const std::vector<Case> cases = {
      {"no bytes", hex_string(Bytes{}), ""},
      {"two bytes", hex_string(Bytes{0x3b, 0x01}), "3b 01"},
      {"high bytes lowercase", hex_string(Bytes{0xff, 0xab, 0x00}), "ff ab 00"},
      {"description", parameter_description(4, 1), "PARAMETER 0x04 CH1"},
      {"description of a link flag", parameter_description(0x09, 2), "PARAMETER 0x09 CH2"},
      {"transmit line", transmit_line("PARAMETER 0x04 CH1", DPROProtocol::input_gain(1, 24)),
       "TX PARAMETER 0x04 CH1: 3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 04 00 01 01 04 00 01 01 05 00 00 00 "
       "01 08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace lumivane
