#pragma once
// UTF-8 read one sequence at a time. What an ill-formed sequence becomes is each caller's
// choice, so that every reader of foreign bytes says which rule it follows.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivane {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// How decoding with replacement turns an ill-formed sequence into U+FFFD.
enum class Utf8Replacement {
  // One U+FFFD for each byte that is not part of a well-formed sequence.
  each_byte,
  // One U+FFFD for the longest start of a sequence that could still have been well formed,
  // or for one stray byte (Unicode's "maximal subpart" practice).
  each_subpart,
};

struct Utf8Sequence {
  char32_t code_point = REPLACEMENT_CHARACTER;  // U+FFFD when ill formed
  std::size_t size = 1;  // bytes taken: the sequence, or its maximal subpart; never 0
  bool well_formed = false;
};

// The sequence that starts at `at`, which must be inside `bytes`.
Utf8Sequence read_utf8(std::string_view bytes, std::size_t at) noexcept;

bool is_valid_utf8(std::string_view bytes) noexcept;

void append_utf8(std::string& out, char32_t code_point);

// Calls `emit` with each code point of `bytes`, ill-formed sequences replaced by `rule`.
template <typename Emit>
void decode_utf8(std::string_view bytes, Utf8Replacement rule, Emit&& emit) {
  for (std::size_t at = 0; at < bytes.size();) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      emit(static_cast<char32_t>(bytes[at]));
      ++at;
      continue;
    }
    const Utf8Sequence sequence = read_utf8(bytes, at);
    if (sequence.well_formed || rule == Utf8Replacement::each_subpart) {
      emit(sequence.code_point);
    } else {
      for (std::size_t k = 0; k < sequence.size; ++k) emit(REPLACEMENT_CHARACTER);
    }
    at += sequence.size;
  }
}

// `bytes` as well-formed UTF-8, ill-formed sequences replaced by `rule`.
std::string to_valid_utf8(std::string_view bytes, Utf8Replacement rule);

}  // namespace lumivane
