#pragma once
// The one-way hash under which a secret is kept, so the file holding it never holds the secret.

#include <string>
#include <string_view>

namespace lumivane {

// The BLAKE2b-256 hash of `secret`, in lower-case hex.
std::string secret_hash(std::string_view secret);

}  // namespace lumivane
