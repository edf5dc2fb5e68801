// OSC packets through oscpack: what comes in, what goes out, and bytes that are no packet.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ui/common/errors.hpp"
#include "ui/osc/osc_codec.hpp"

namespace lumivane {
namespace {

using namespace std::string_literals;

// "/a\0\0" ",i\0\0" 00 00 00 2a: the smallest message with an int.
const std::string INT_MESSAGE = "/a\0\0,i\0\0\0\0\0\x2a"s;

TEST(OscCodec, MessagesGoOutAndComeBackTyped) {
  const OscMessage sent{"/lumivane/meters", {std::int64_t{-3}, -1.5, std::string("line"), true, false}};
  const auto got = decode_packet(encode_message(sent));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], sent);
}

TEST(OscCodec, ReadsTheWireTypesThatToolsSend) {
  struct Case {
    const char* name;
    std::string bytes;
    OscArgument want;
  };
  const Case cases[] = {
      {"int32", INT_MESSAGE, std::int64_t{42}},
      {"float32", "/a\0\0,f\0\0\x3f\xc0\0\0"s, 1.5},
      {"int64", "/a\0\0,h\0\0\0\0\0\0\0\0\0\x07"s, std::int64_t{7}},
      {"float64", "/a\0\0,d\0\0\xc0\x18\0\0\0\0\0\0"s, -6.0},
      {"symbol reads as a string", "/a\0\0,S\0\0mic\0"s, std::string("mic")},
      {"true", "/a\0\0,T\0\0"s, true},
      {"false", "/a\0\0,F\0\0"s, false},
      {"nil is no type we take", "/a\0\0,N\0\0"s, OscOtherType{'N'}},
      {"an array is no type we take", "/a\0\0,[i]\0\0\0\0\0\0\0\x01"s, OscOtherType{'['}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_packet(c.bytes);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].arguments.size(), 1u);
    EXPECT_EQ(got[0].arguments[0], c.want);
  }
}

TEST(OscCodec, ABundleGivesEachOfItsMessages) {
  const std::string bundle = "#bundle\0"s + std::string(8, '\0') + "\0\0\0\x0c"s + INT_MESSAGE + "\0\0\0\x08"s +
                             "/b\0\0,\0\0\0"s;
  const auto got = decode_packet(bundle);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].address, "/a");
  EXPECT_EQ(got[1], (OscMessage{"/b", {}}));
}

TEST(OscCodec, BytesThatAreNoPacketAreRefused) {
  struct Case {
    const char* why;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not a multiple of four", "/a\0"s},
      {"int cut short", INT_MESSAGE.substr(0, 8)},
      {"address never ends", "/abc"s},
      {"type tags never end", "/a\0\0,iii"s},
      {"string argument never ends", "/a\0\0,s\0\0abcd"s},
      {"bundle element longer than the bundle", "#bundle\0"s + std::string(8, '\0') + "\0\0\0\x40"s + INT_MESSAGE},
      {"blob longer than the packet", "/a\0\0,b\0\0\0\0\x10\0"s},
      {"blob without its length", "/a\0\0,b\0\0"s},
      {"too big for a datagram", std::string(65508, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(decode_packet(c.bytes), InvalidInput);
  }
}

TEST(OscCodec, BundlesNestedTooDeepAreRefused) {
  std::string packet = INT_MESSAGE;
  for (int depth = 0; depth < 6; ++depth) {
    const auto size = static_cast<char>(packet.size());
    packet = "#bundle\0"s + std::string(8, '\0') + "\0\0\0"s + std::string(1, size) + packet;
  }
  EXPECT_THROW(decode_packet(packet), InvalidInput);
}

TEST(OscCodec, RandomBytesNeverCrashTheDecoder) {
  std::mt19937 random(29);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(4 * (1 + random() % 16), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Often a plausible start, so the parser gets past the first check.
    if (i % 2 == 0) bytes.replace(0, 4, i % 4 == 0 ? "/a\0\0"s : "#bun"s);
    try {
      decode_packet(bytes);
    } catch (const InvalidInput&) {
    }
  }
}

}  // namespace
}  // namespace lumivane
