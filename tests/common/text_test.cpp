/*
 * Checks the ASCII text helpers that trim, split into words and change to lower case. Inputs mix
 * blanks, control characters and bytes outside ASCII, to show which characters count as blank and
 * which pass through untouched.
 */
#include "ui/common/text.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumivane {
namespace {

using ::testing::ElementsAre;

TEST(Text, TrimSplitLower) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_THAT(split_words("  I1\t GAIN   24 "), ElementsAre("I1", "GAIN", "24"));
  EXPECT_TRUE(split_words(" \t ").empty());
  EXPECT_EQ(ascii_lower("I1 GAIN Ä"), "i1 gain Ä");
}

TEST(Text, TrimsOnlyTheCharactersAskedFor) {
  struct Case {
    std::string name;
    std::string input;
    std::string chars;
    std::string want_left, want_right, want_both;
  };
  // Trimming stops at the first character outside the set: with space and tab, the leading space
  // goes, but the carriage return stays and shields the space behind it.
  const std::vector<Case> cases = {
      {"every blank", "\v\f x y \r\n", std::string(BLANKS), "x y \r\n", "\v\f x y", "x y"},
      {"blanks and tabs leave a carriage return", " \r x\t", " \t", "\r x\t", " \r x", "\r x"},
      {"nothing to trim", "x", " ", "x", "x", "x"},
      {"only trimmed characters", " \t ", " \t", "", "", ""},
      {"empty", "", " ", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_left(c.input, c.chars), c.want_left);
    EXPECT_EQ(trim_right(c.input, c.chars), c.want_right);
    EXPECT_EQ(trim(c.input, c.chars), c.want_both);
  }
}

TEST(Text, BlanksAreTheSixAsciiWhiteSpaceCharacters) {
  for (char c : std::string(" \t\n\r\v\f")) EXPECT_TRUE(is_blank(c)) << int(c);
  // The length of 4 is needed to get past the NUL. 0x85 and 0xA0 are white space in Latin-1 but
  // must not count here.
  for (char c : std::string("x\0\x85\xA0", 4)) EXPECT_FALSE(is_blank(c)) << int(c);
  EXPECT_THAT(split_words("a\vb\fc\rd"), ElementsAre("a", "b", "c", "d"));
}

}  // namespace
}  // namespace lumivane
