/*
 * Checks the simulator's device logic without a socket: hex frames become bytes, classify_request
 * sorts them into a Request, and DeviceModel turns that into replies. The classification tests
 * feed valid layouts and then frames with something wrong in them. The model tests send frames
 * through the same classification and compare the replies as short texts, with faults added to the
 * model beforehand.
 */
#include "tools/dpro-sim/device_model.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hex.hpp"

namespace lumivane::sim {
namespace {

using lumivane::testing::from_hex;

// Counting from 0, byte 14 is the parameter and byte 16 the channel, repeated at 18 and 20; byte
// 22 is the data type and byte 27 the value, here 8. Byte 3 is one less than the frame's length:
// 0x1b is 27 for 28 bytes.
const std::string GAIN_WRITE =
    "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 04 00 01 01 04 00 01 01 05 00 00 00 01 08";
// A query is one byte shorter than a write, 27 bytes with 0x1a in byte 3, and ends in 01 00 00
// where the write has its value.
const std::string GAIN_QUERY =
    "3b 01 00 1a 00 00 00 01 01 00 11 00 00 00 04 00 01 01 04 00 01 01 05 00 01 00 00";

// Replaces the byte at `offset` of a hex frame.
std::string with_byte(const std::string& frame, std::size_t offset, const std::string& byte) {
  // Each byte takes three characters, two digits and a space, so byte 22 starts at character 66.
  // The frame must keep single spaces for this to hold.
  std::string out = frame;
  out.replace(offset * 3, 2, byte);
  return out;
}

TEST(ClassifyRequest, AcceptsTheRequestLayouts) {
  struct Case {
    std::string name;
    std::string frame;
    RequestKind kind;
    int parameter;
    int channel;
    int value;
  };
  // Requests that carry no value are expected to report value 0. The last row shows that a value
  // byte of ff is read as 255, not as a negative number.
  const std::vector<Case> cases = {
      {"initialization", "3b 01 00 1a 00 00 00 01 01 00 11 00 00 00 02 00 01 02 02 00 01 02 0b 00 01 00 00",
       RequestKind::init, 0x02, 1, 0},
      {"settings block", "3b 01 00 1a 00 00 00 01 01 00 11 00 00 00 0d 00 03 01 0d 00 03 01 04 00 01 00 00",
       RequestKind::settings_query, 0x0d, 3, 0},
      {"gain write", GAIN_WRITE, RequestKind::write, 0x04, 1, 8},
      {"gain query", GAIN_QUERY, RequestKind::query, 0x04, 1, 0},
      {"output link on",
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 09 00 02 01 09 00 02 01 04 00 00 00 01 01",
       RequestKind::write, 0x09, 2, 1},
      {"level 255", "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 07 00 02 01 07 00 02 01 06 00 00 00 01 ff",
       RequestKind::write, 0x07, 2, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = classify_request(from_hex(c.frame));
    EXPECT_EQ(request.kind, c.kind) << request.problem;
    EXPECT_EQ(request.parameter, c.parameter);
    EXPECT_EQ(request.channel, c.channel);
    EXPECT_EQ(request.value, c.value);
  }
}

TEST(ClassifyRequest, RefusesEveryWrongByte) {
  struct Case {
    std::string name;  // what is wrong with the frame
    std::string frame;
  };
  // Most rows spoil one byte of a valid frame, so the refusal can be put down to that byte.
  // Channel 3 is set in both places, 16 and 20, or the row would test the mismatch instead of the
  // range. For the gain limit, 0x17 is 23.
  const std::vector<Case> cases = {
      {"gain written with data type 04", with_byte(GAIN_WRITE, 22, "04")},
      {"gain queried with data type 04", with_byte(GAIN_QUERY, 22, "04")},
      {"channel 3", with_byte(with_byte(GAIN_WRITE, 16, "03"), 20, "03")},
      {"repeated channel differs", with_byte(GAIN_WRITE, 20, "02")},
      {"repeated parameter differs", with_byte(GAIN_WRITE, 18, "03")},
      {"gain value 23 is above 66 dB", with_byte(GAIN_WRITE, 27, "17")},
      {"on/off value 2",
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 03 00 01 01 03 00 01 01 04 00 00 00 01 02"},
      {"parameter 06 is not in the catalogue",
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 06 00 01 01 06 00 01 01 04 00 00 00 01 00"},
      {"the settings block cannot be written",
       "3b 01 00 1b 00 00 00 01 01 00 12 00 00 00 0d 00 03 01 0d 00 03 01 04 00 00 00 01 00"},
      {"write byte 10 is not 12", with_byte(GAIN_WRITE, 10, "11")},
      {"write byte 26 is not 01", with_byte(GAIN_WRITE, 26, "00")},
      {"query tail is not 01 00 00", with_byte(GAIN_QUERY, 24, "00")},
      {"query byte 23 is not 00", with_byte(GAIN_QUERY, 23, "01")},
      {"address byte 17 is not 01", with_byte(GAIN_QUERY, 17, "02")},
      {"29 bytes", GAIN_WRITE + " 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = classify_request(from_hex(c.frame));
    EXPECT_EQ(request.kind, RequestKind::malformed);
    // A refused frame must also say why, as the simulator lists the reason with the frame.
    EXPECT_FALSE(request.problem.empty());
  }
}

// Writes each reply as parameter/channel=value, with +delay added when there is one: a reply for
// parameter 4, channel 1, value 0 and a delay of 250 becomes "4/1=0+250". The value is taken from
// the reply's last byte.
std::vector<std::string> answer_values(DeviceModel& model, const std::string& frame) {
  std::vector<std::string> out;
  for (const Reply& reply : model.answer(classify_request(from_hex(frame)))) {
    // Appended piece by piece: GCC 12 at -O3 warns wrongly about "+" + std::string.
    std::string text = std::to_string(reply.bytes[14]);
    text += '/';
    text += std::to_string(reply.bytes[16]);
    text += '=';
    text += std::to_string(reply.bytes.back());
    if (reply.delay.count()) {
      text += '+';
      text += std::to_string(reply.delay.count());
    }
    out.push_back(text);
  }
  return out;
}

TEST(DeviceModel, FaultsChangeTheAnswers) {
  struct Case {
    std::string name;
    Fault fault;
    std::string frame;
    std::vector<std::string> want_first;
    std::vector<std::string> want_second;
  };
  // The numbers in a fault are parameter, channel, a value and how many frames it lasts, where 0
  // means it stays. The first row's fault names parameter 1, so the gain frame is answered
  // normally. In the last row the second write finds 8 already stored, so the old value and the
  // new one are both 8.
  const std::vector<Case> cases = {
      {"no fault: echo, then read-back", {Fault::Kind::silent, 1, 1, 0, 0}, GAIN_WRITE, {"4/1=8"}, {"4/1=8"}},
      {"no echo", {Fault::Kind::no_echo, 4, 1, 0, 0}, GAIN_WRITE, {}, {}},
      {"silent for one frame only", {Fault::Kind::silent, 4, 1, 0, 1}, GAIN_QUERY, {}, {"4/1=0"}},
      {"echo of another value", {Fault::Kind::echo_value, 4, 1, 5, 0}, GAIN_WRITE, {"4/1=5"}, {"4/1=5"}},
      {"read-back differs", {Fault::Kind::readback, 4, 1, 9, 1}, GAIN_QUERY, {"4/1=9"}, {"4/1=0"}},
      {"delayed", {Fault::Kind::delay, 4, 1, 250, 0}, GAIN_QUERY, {"4/1=0+250"}, {"4/1=0+250"}},
      {"other addresses first",
       {Fault::Kind::other_first, 4, 1, 0, 1},
       GAIN_QUERY,
       {"1/1=127", "4/2=126", "4/1=0"},
       {"4/1=0"}},
      {"old value first",
       {Fault::Kind::stale_first, 4, 1, 0, 0},
       GAIN_WRITE,
       {"4/1=0", "4/1=8"},
       {"4/1=8", "4/1=8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each row starts the gain at 0 and carries no fault over.
    DeviceModel model;
    model.add_fault(c.fault);
    EXPECT_EQ(answer_values(model, c.frame), c.want_first);
    // The same frame goes to the same model again, which shows whether the fault has worn off and
    // what the first write left stored.
    EXPECT_EQ(answer_values(model, c.frame), c.want_second);
  }
}

TEST(DeviceModel, WritesAreStoredEvenWhenNotEchoed) {
  DeviceModel model;
  model.add_fault({Fault::Kind::no_echo, 4, 1, 0, 0});
  EXPECT_TRUE(model.answer(classify_request(from_hex(GAIN_WRITE))).empty());
  // The missing echo hides the write from the client, but the stored gain has changed from 0 to 8.
  EXPECT_EQ(model.value(4, 1), 8);
  // The initialization request gets no reply either, though the fault names another parameter.
  EXPECT_TRUE(model
                  .answer(classify_request(from_hex(
                      "3b 01 00 1a 00 00 00 01 01 00 11 00 00 00 02 00 01 02 02 00 01 02 0b 00 01 00 00")))
                  .empty());
}

}  // namespace
}  // namespace lumivane::sim
