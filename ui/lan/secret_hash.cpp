/*
 * Hashes a secret with libsodium, without a key, and throws when the library cannot start.
 */
#include "ui/lan/secret_hash.hpp"

#include <sodium.h>

#include <stdexcept>

namespace lumivane {

std::string secret_hash(std::string_view secret) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nullptr, 0);
  // Two digits per byte plus the NUL that sodium_bin2hex writes, which pop_back removes.
  std::string hex(sizeof hash * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), hash, sizeof hash);
  hex.pop_back();
  return hex;
}

}  // namespace lumivane
