/*
 * Pins what decode_meter accepts and what it makes of the four level bytes. Both tests start from
 * one well-formed frame built by meter(): the first varies only the levels, the second damages the
 * length or a single fixed byte and expects no result. A level byte stands for half a decibel
 * below zero, so 36 gives -18.0, and from 180 upwards the result stays at -90.0.
 */
#include "ui/metering/meter_notification.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/common/json.hpp"

namespace lumivane {
namespace {

Bytes meter(std::array<std::uint8_t, 4> levels) {
  // Builds 43 bytes: 11 fixed ones at offsets 0-10, 20 free ones at 11-30, 8 fixed ones at 31-38
  // and the levels at 39-42. The offsets in the second test depend on this layout.
  Bytes frame = {0x3b, 0x01, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x21};
  for (int i = 0; i < 20; ++i) frame.push_back(static_cast<std::uint8_t>(0x90 + i));  // not examined
  for (std::uint8_t b : {0x08, 0x00, 0x00, 0x00, 0xff, 0x02, 0x02, 0x02}) frame.push_back(b);
  frame.insert(frame.end(), levels.begin(), levels.end());
  return frame;
}

TEST(DecodeMeter, LevelsInFrameOrder) {
  struct Case {
    std::string name;
    std::array<std::uint8_t, 4> bytes;
    MeterLevels want;
  };
  const std::vector<Case> cases = {
      {"top of the scale and half steps", {0, 1, 36, 179}, {0.0, -0.5, -18.0, -89.5}},
      {"180 and above hit the floor", {180, 255, 181, 200}, {-90.0, -90.0, -90.0, -90.0}},
      {"frame order is kept", {255, 36, 1, 0}, {-90.0, -18.0, -0.5, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<MeterLevels> got = decode_meter(meter(c.bytes));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    // The page shows the JSON text: 0 must not come out as -0.0.
    EXPECT_EQ(dump_json(Json(*got)), dump_json(Json(c.want)));
  }
}

TEST(DecodeMeter, AnythingElseIsNoNotification) {
  struct Case {
    std::string name;  // why it is not a meter notification
    Bytes frame;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"42 bytes",
       [] {
         Bytes f = meter({1, 2, 3, 4});
         f.pop_back();
         return f;
       }()},
      {"44 bytes",
       [] {
         Bytes f = meter({1, 2, 3, 4});
         f.push_back(0);
         return f;
       }()},
      {"a parameter response", {0x3b, 0x01, 0x00, 0x14, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x0b,
                                0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x00, 0x08}},
  };
  // Any single differing byte among offsets 0-10 and 31-38.
  for (std::size_t offset : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 31, 32, 33, 34, 35, 36, 37, 38}) {
    Bytes frame = meter({1, 2, 3, 4});
    // Flips one bit, so the byte is sure to differ from the right value whatever that is, while
    // the length stays at 43.
    frame[offset] ^= 0x40;
    cases.push_back({"offset " + std::to_string(offset) + " differs", frame});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_meter(c.frame));
  }
}

}  // namespace
}  // namespace lumivane
