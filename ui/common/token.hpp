#pragma once
// Secrets drawn from the system's random source, written as URL-safe base64 without padding:
// the per-run token is 32 random bytes (43 characters).

#include <cstddef>
#include <string>
#include <string_view>

namespace lumivane {

// `bytes` random bytes as URL-safe base64 without padding.
std::string random_token(std::size_t bytes);

std::string make_token();

// Constant-time comparison of a presented token with the run's token.
bool token_matches(std::string_view presented, std::string_view token);

}  // namespace lumivane
