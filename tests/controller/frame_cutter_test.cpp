/*
 * Checks that a byte stream is cut back into the same frames however its chunks are split. Helpers
 * build frames with a valid envelope, join them and feed the stream in pieces; the cutter passes
 * complete frames to a callback and buffers the rest. The tests cover good streams, incomplete
 * frames and envelopes that raise an error. Each run has a fresh cutter, because bytes carry over
 * from one feed to the next.
 */
#include "ui/controller/frame_cutter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumivane {
namespace {

// Needs a length of at least 4, since the envelope overwrites the fill. Bytes 2-3 hold the length
// less one, high byte first: 21 gives 00 14, and 4103 gives 10 06.
Bytes frame_of(std::size_t length, std::uint8_t fill) {
  Bytes frame(length, fill);
  frame[0] = 0x3b;
  frame[1] = 0x01;
  frame[2] = static_cast<std::uint8_t>((length - 1) >> 8);
  frame[3] = static_cast<std::uint8_t>((length - 1) & 0xff);
  return frame;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Feeds `stream` cut at `cuts` and returns the frames that came out.
std::vector<Bytes> cut_stream(const Bytes& stream, const std::vector<std::size_t>& cuts,
                              FrameCutter& cutter) {
  // The cuts must be ascending and within the stream: cut - from is unsigned and would wrap.
  std::vector<Bytes> frames;
  std::size_t from = 0;
  // Copies the bytes, because a ByteView doesn't own them and the frames are compared after
  // feeding ends.
  auto collect = [&frames](ByteView frame) { frames.emplace_back(frame.begin(), frame.end()); };
  for (std::size_t cut : cuts) {
    cutter.feed(ByteView(stream).subspan(from, cut - from), collect);
    from = cut;
  }
  cutter.feed(ByteView(stream).subspan(from), collect);
  return frames;
}

TEST(FrameCutter, CutsFramesWhateverTheChunking) {
  const std::vector<Bytes> frames = {frame_of(21, 0xaa), frame_of(43, 0xbb), frame_of(30, 0xcc),
                                     frame_of(12, 0xdd), frame_of(4096 + 7, 0xee)};
  const Bytes stream = concat(frames);

  // Every single cut point, including cuts inside an envelope.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    FrameCutter cutter;
    EXPECT_EQ(cut_stream(stream, {cut}, cutter), frames);
    EXPECT_EQ(cutter.buffered(), 0u);
  }
  // One byte at a time.
  std::vector<std::size_t> every_byte;
  // Stops short of the stream's size because the final feed in cut_stream sends the last byte.
  for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
  FrameCutter cutter;
  EXPECT_EQ(cut_stream(stream, every_byte, cutter), frames);
}

TEST(FrameCutter, PartialFramesWait) {
  struct Case {
    std::string name;
    Bytes input;
    std::size_t want_buffered;
  };
  const Bytes response = frame_of(21, 0x11);
  // Nothing is judged until the 4 envelope bytes are there; from then on the declared length sets
  // how long to wait.
  const std::vector<Case> cases = {
      {"fewer than 4 bytes, not even a valid header yet", Bytes{0x3b}, 1},
      {"three bytes of a bad header are not judged yet", Bytes{0x00, 0x00, 0x00}, 3},
      {"envelope of a 21-byte frame without its body", Bytes(response.begin(), response.begin() + 4), 4},
      {"one byte short", Bytes(response.begin(), response.end() - 1), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCutter cutter;
    int frames = 0;
    cutter.feed(c.input, [&frames](ByteView) { ++frames; });
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(cutter.buffered(), c.want_buffered);
  }
}

TEST(FrameCutter, BadEnvelopesEndTheStream) {
  struct Case {
    std::string name;  // why the stream is refused
    Bytes input;
    std::string want;
    int want_frames_before;
  };
  // The declared field is one less than the total, so 00 0a means 11, just below the 12-byte frame
  // accepted above.
  const std::vector<Case> cases = {
      {"first header byte is not 3B", concat({Bytes{0x3c, 0x01, 0x00, 0x14}}), "Invalid DPRO frame header",
       0},
      {"second header byte is not 01", concat({Bytes{0x3b, 0x02, 0x00, 0x14}}), "Invalid DPRO frame header",
       0},
      {"declared total length 11, refused on its 4 envelope bytes alone", Bytes{0x3b, 0x01, 0x00, 0x0a},
       "Invalid DPRO frame length", 0},
      {"declared total length 1", Bytes{0x3b, 0x01, 0x00, 0x00}, "Invalid DPRO frame length", 0},
      {"garbage after a good frame: the good one is still handled",
       concat({frame_of(21, 0x22), Bytes{0xff, 0xff, 0xff, 0xff}}), "Invalid DPRO frame header", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCutter cutter;
    int frames = 0;
    try {
      cutter.feed(c.input, [&frames](ByteView) { ++frames; });
      ADD_FAILURE() << "accepted";
    } catch (const NetworkError& error) {
      EXPECT_EQ(std::string(error.what()), c.want);
    }
    // The callback runs as frames complete, so a good frame has been handled before the error is
    // thrown.
    EXPECT_EQ(frames, c.want_frames_before);
  }
}

}  // namespace
}  // namespace lumivane
