// OSC packets through oscpack: what comes in, what goes out, and bytes that are no packet.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ui/common/errors.hpp"
#include "tests/osc/osc_datagrams.hpp"
#include "tests/osc/osc_print.hpp"
#include "ui/osc/osc_codec.hpp"

namespace lumivane {
namespace {

using namespace std::string_literals;

// "/a\0\0" ",i\0\0" 00 00 00 2a: the smallest message with an int.
const std::string INT_MESSAGE = "/a\0\0,i\0\0\0\0\0\x2a"s;

// The values are chosen to survive the narrower types on the wire: -3 fits a 32-bit integer and
// -1.5 is exact as a 32-bit float, so plain equality holds after the round trip.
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
  // Both integer widths are read into int64 and both float widths into double: 3f c0 00 00 is 1.5
  // and c0 18 followed by six zero bytes is -6.0. A type that is not taken keeps its tag letter in
  // place of a value. For "[i]" that makes one argument, '[', and not one for each tag.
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
  // An 8-byte name, 8 bytes of time tag, then each element after its size word: 0x0c for the 12
  // bytes of INT_MESSAGE and 0x08 for a message without arguments.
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
  // The `s` suffix keeps the zero bytes inside the literals, which a plain C string would end at.
  // 65508 is one more than the largest UDP payload over IPv4 and a multiple of four, so its
  // alignment gives no ground for refusal.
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

TEST(OscCodec, EveryPartIsCheckedAgainstTheDatagramsEndBeforeItIsRead) {
  struct Case {
    const char* why;
    std::string bytes;
  };
  const std::string& two_blobs = TWO_BLOBS;
  // Where a literal is split, as in "\x08" "abcd", the split stops the hex escape from swallowing
  // the letters that follow. Sizes with the sign bit set matter because a signed reading makes
  // them negative: ff ff ff f8 would be -8 and could pass a check against the end.
  const Case cases[] = {
      {"the first of two blobs claims 256 MiB", two_blobs},
      {"a blob claims 4 GiB", "/a\0\0,b\0\0\xff\xff\xff\xff"s},
      {"a blob's length has the sign bit", "/a\0\0,bi\0\x80\0\0\0\0\0\0\x01"s},
      {"a blob's bytes run past the end", "/a\0\0,b\0\0\0\0\0\x08" "abcd"s},
      {"a blob's padding runs past the end", "/a\0\0,b\0\0\0\0\0\x05" "abcd"s},
      {"the address never ends", "/abcdefg"s},
      {"the type tags never end", "/a\0\0,iiiiiii"s},
      {"no comma before the type tags", "/a\0\0ii\0\0\0\0\0\x01\0\0\0\x02"s},
      {"an unknown type tag", "/a\0\0,x\0\0\0\0\0\x01"s},
      {"an int past the end", "/a\0\0,ii\0\0\0\0\x01"s},
      {"a float past the end", "/a\0\0,f\0\0"s},
      {"a double cut in half", "/a\0\0,d\0\0\x3f\xf0\0\0"s},
      {"an int64 cut in half", "/a\0\0,h\0\0\0\0\0\0"s},
      {"a time tag past the end", "/a\0\0,t\0\0"s},
      {"a string past the end", "/a\0\0,s\0\0abcd"s},
      {"an int after a string, past the end", "/a\0\0,si\0ab\0\0"s},
      {"a bundle cut inside its time tag", "#bundle\0\0\0\0\0"s},
      {"a bundle element with no size word", bundle_of({}) + "\0\0"s},
      {"a bundle element of size zero", bundle_of({""})},
      {"a bundle element past the end", bundle_of({}) + "\0\0\0\x40"s + "/a\0\0,\0\0\0"s},
      {"a bundle element size with the sign bit", bundle_of({}) + "\xff\xff\xff\xf8/a\0\0,\0\0\0"s},
      {"a bundle element size not a multiple of four", bundle_of({}) + "\0\0\0\x07/a\0\0,\0\0\0"s},
      {"the crash datagram inside a bundle", bundle_of({INT_MESSAGE, two_blobs})},
      {"a nested bundle's element runs past the nested bundle",
       bundle_of({bundle_of({}) + "\0\0\0\x0c/a\0\0,\0\0\0"s, INT_MESSAGE})},
      {"the crash datagram two bundles down", bundle_of({bundle_of({INT_MESSAGE, two_blobs})})},
      {"a message whose name starts like a bundle", "#bun\0\0\0\0,\0\0\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(decode_packet(c.bytes), InvalidInput);
  }
}

TEST(OscCodec, WellFormedEdgesStillDecode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t messages;
  };
  // These sit just inside the rules that the refused packets break. A 3-byte blob is padded to 4
  // and the integer after it is still found; an address without type tags counts as a message with
  // no arguments; an empty bundle is valid and gives no messages.
  const Case cases[] = {
      {"a blob that ends the datagram exactly", "/a\0\0,bi\0\0\0\0\x03xyz\0\0\0\0\x01"s, 1},
      {"an empty blob", "/a\0\0,b\0\0\0\0\0\0"s, 1},
      {"an address alone, as old tools send", "/lumivane/connected\0"s, 1},
      {"an empty bundle", bundle_of({}), 0},
      {"bundles nested four deep", bundle_of({bundle_of({bundle_of({bundle_of({INT_MESSAGE})})})}), 1},
      {"a bundle beside a message in a bundle", bundle_of({bundle_of({INT_MESSAGE}), INT_MESSAGE}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_packet(c.bytes).size(), c.messages);
  }
}

TEST(OscCodec, RepliesGoOutWithThirtyTwoBitTypes) {
  struct Case {
    const char* name;
    OscMessage message;
    std::string want;
  };
  // Tools that read only 'i' and 'f' (QLab, Companion, TouchOSC) take every reply as it is.
  const Case cases[] = {
      {"a level as a 32-bit float", {"/lumivane/output/1/level", {-1.5}},
       "/lumivane/output/1/level\0\0\0\0,f\0\0\xbf\xc0\0\0"s},
      {"a gain as a 32-bit int", {"/lumivane/input/1/gain", {std::int64_t{24}}},
       "/lumivane/input/1/gain\0\0,i\0\0\0\0\0\x18"s},
      {"meters, each level a 32-bit float", {"/m", {-20.0, 0.0}}, "/m\0\0,ff\0\xc1\xa0\0\0\0\0\0\0"s},
      {"an error's address and words as strings", {"/e", {std::string("/a"), std::string("No.")}},
       "/e\0\0,ss\0/a\0\0No.\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_message(c.message), c.want);
  }
}

TEST(OscCodec, BundlesNestedTooDeepAreRefused) {
  std::string packet = INT_MESSAGE;
  for (int depth = 0; depth < 6; ++depth) {
    // Each layer adds 20 bytes, so the sizes written are 12, 32, 52, 72, 92 and 112. They all fit
    // the single low byte used here; more layers would soon need a second one.
    const auto size = static_cast<char>(packet.size());
    packet = "#bundle\0"s + std::string(8, '\0') + "\0\0\0"s + std::string(1, size) + packet;
  }
  EXPECT_THROW(decode_packet(packet), InvalidInput);
}

TEST(OscCodec, RandomBytesNeverCrashTheDecoder) {
  std::mt19937 random(29);
  for (int i = 0; i < 20000; ++i) {
    // Lengths are 4 to 64 bytes in multiples of four, so none is refused for its length alone. The
    // fixed seed makes a failing run repeatable. Only InvalidInput is caught, so any other
    // exception fails the test.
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
