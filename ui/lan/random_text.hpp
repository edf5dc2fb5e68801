#pragma once
// Secrets and public ids drawn from the system's random source, written as URL-safe base64
// without padding, and the one-way hash under which a secret is kept.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivane {

// `bytes` random bytes as URL-safe base64 without padding.
std::string random_text(std::size_t bytes);

// The BLAKE2b-256 hash of `secret`, in lower-case hex.
std::string secret_hash(std::string_view secret);

// Constant-time comparison of two texts of equal length (false when the lengths differ).
bool same_text(std::string_view a, std::string_view b);

}  // namespace lumivane
