/*
 * Trims, splits and lower-cases text for parsers. Trimming and splitting return views into the
 * caller's text without copying, so that text must outlive the results; only lower-casing makes a
 * new string.
 */
#include "ui/common/text.hpp"

namespace lumivane {

std::string_view trim_left(std::string_view text, std::string_view chars) {
  const std::size_t first = text.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trim_right(std::string_view text, std::string_view chars) {
  const std::size_t last = text.find_last_not_of(chars);
  // `last` is an index, so the length is one more. Text made up only of `chars` gives an empty
  // view.
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view chars) {
  return trim_right(trim_left(text, chars), chars);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // After trailing blanks `i` still equals `start`, and no empty word is added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace lumivane
