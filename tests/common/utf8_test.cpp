/*
 * Checks UTF-8 validation, decoding and repair under two replacement rules. Well-formed bytes must
 * give the same code points under both rules, while ill-formed ones show where the rules differ.
 * The expected values are code points, collected one at a time from the decoder's callback.
 */
#include "ui/common/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumivane {
namespace {

constexpr char32_t R = REPLACEMENT_CHARACTER;

std::u32string decoded(std::string_view bytes, Utf8Replacement rule) {
  std::u32string out;
  decode_utf8(bytes, rule, [&](char32_t cp) { out += cp; });
  return out;
}

TEST(Utf8, WellFormedTextDecodesAndEncodesBackUnchanged) {
  struct Case {
    std::string name;
    std::string bytes;
    std::u32string want;
  };
  // E2 82 AC carries the bits 2, 02 and 2C, which join to 0x20AC. U+FFFD written in the input is
  // valid text, so finding it in decoded output does not prove that the bytes were broken.
  const std::vector<Case> cases = {
      {"empty", "", U""},
      {"ASCII with a NUL", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
      {"two bytes", "\xC3\xA9", U"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", U"\u20AC"},
      {"last before the surrogates", "\xED\x9F\xBF", U"\uD7FF"},
      {"four bytes", "\xF0\x9F\x8E\x9A", U"\U0001F39A"},
      {"highest code point", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"U+FFFD itself", "\xEF\xBF\xBD", U"\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_valid_utf8(c.bytes));
    EXPECT_EQ(decoded(c.bytes, Utf8Replacement::each_byte), c.want);
    EXPECT_EQ(decoded(c.bytes, Utf8Replacement::each_subpart), c.want);
    EXPECT_EQ(to_valid_utf8(c.bytes, Utf8Replacement::each_subpart), c.bytes);
  }
}

TEST(Utf8, EachRuleReplacesIllFormedSequencesItsOwnWay) {
  struct Case {
    std::string name;
    std::string bytes;
    std::u32string want_each_byte;
    std::u32string want_each_subpart;
  };
  // The rules part only where a sequence starts correctly and is then cut: F0 9F 8E gives three
  // replacements by byte but one by subpart. For ED A0 80 they agree, since A0 may not follow ED
  // and no longer start exists to group. A byte that breaks a sequence is read again as a possible
  // start, so the bracket and the euro sign survive.
  const std::vector<Case> cases = {
      {"stray continuation byte", "a\x80z", {U'a', R, U'z'}, {U'a', R, U'z'}},
      {"lead byte that never starts a sequence", "\xF5", {R}, {R}},
      {"overlong two-byte form", "\xC0\xAF", {R, R}, {R, R}},
      {"overlong three-byte form", "\xE0\x80\x80", {R, R, R}, {R, R, R}},
      {"surrogate", "\xED\xA0\x80", {R, R, R}, {R, R, R}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, {R, R, R, R}},
      {"three-byte start cut by ASCII", "\xE2\x82" "A", {R, R, U'A'}, {R, U'A'}},
      {"four-byte start cut by the end", "\xF0\x9F\x8E", {R, R, R}, {R}},
      {"lead then a byte that is no continuation", "\xE2(\xA1", {R, U'(', R}, {R, U'(', R}},
      {"two cut starts in a row", "\xC3\xE2\x82\xAC", {R, U'\u20AC'}, {R, U'\u20AC'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    EXPECT_EQ(decoded(c.bytes, Utf8Replacement::each_byte), c.want_each_byte);
    EXPECT_EQ(decoded(c.bytes, Utf8Replacement::each_subpart), c.want_each_subpart);
    const std::string repaired = to_valid_utf8(c.bytes, Utf8Replacement::each_byte);
    // Repaired text must pass the same validator that refused the input.
    EXPECT_TRUE(is_valid_utf8(repaired));
  }
}

}  // namespace
}  // namespace lumivane
