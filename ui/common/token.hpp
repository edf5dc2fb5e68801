#pragma once
// The per-run token: 32 random bytes as URL-safe base64 without padding (43 characters).

#include <string>
#include <string_view>

namespace lumivane {

std::string make_token();

// Constant-time comparison of a presented token with the run's token.
bool token_matches(std::string_view presented, std::string_view token);

}  // namespace lumivane
