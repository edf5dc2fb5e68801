/*
 * Draws random bytes, encodes them as text and compares such tokens, with libsodium doing each
 * step.
 */
#include "ui/common/token.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace lumivane {

std::string random_token(std::size_t bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), variant);
  // The encoded length includes the closing NUL, which is cut off here: 32 bytes take 44
  // characters, of which 43 remain.
  out.resize(out.find('\0'));
  sodium_memzero(raw.data(), raw.size());
  return out;
}

std::string make_token() { return random_token(32); }

bool token_matches(std::string_view presented, std::string_view token) {
  // Equal lengths keep the comparison inside both buffers, and an empty token matches nothing.
  if (presented.size() != token.size() || token.empty()) return false;
  return sodium_memcmp(presented.data(), token.data(), token.size()) == 0;
}

}  // namespace lumivane
