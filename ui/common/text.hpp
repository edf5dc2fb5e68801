#pragma once
// The small text helpers of the line parsers: ASCII blanks, trimming, words, lower case.

#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

// Blank, tab, line feed, carriage return, vertical tab and form feed.
inline constexpr std::string_view BLANKS = " \t\n\r\v\f";

constexpr bool is_blank(char c) {
  return BLANKS.find(c) != std::string_view::npos;
}

// `text` without any of `chars` at its front, at its end, or at both ends.
std::string_view trim_left(std::string_view text, std::string_view chars = BLANKS);
std::string_view trim_right(std::string_view text, std::string_view chars = BLANKS);
std::string_view trim(std::string_view text, std::string_view chars = BLANKS);

// The words of `text` between runs of blanks; never an empty word.
std::vector<std::string_view> split_words(std::string_view text);

// Only A to Z change.
std::string ascii_lower(std::string_view text);

}  // namespace lumivane
