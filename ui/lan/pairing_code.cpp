/*
 * Keeps at most one code at a time: minting overwrites it, a matching redeem consumes it and
 * closing clears it, so pairing reopens with no code.
 */
#include "ui/lan/pairing_code.hpp"

#include "ui/common/errors.hpp"
#include "ui/common/token.hpp"

namespace lumivane {

const PairingCode::Live& PairingCode::mint(DeviceRole role, Clock::time_point now) {
  if (!open_) throw Failure("Pairing is paused.");
  live_ = Live{random_token(CODE_BYTES), role, now + LIFETIME};
  return *live_;
}

PairingCode::Redeemed PairingCode::redeem(std::string_view code, Clock::time_point now) {
  if (!open_) return {Outcome::paused};
  if (!live_ || !token_matches(code, live_->code)) return {Outcome::invalid};
  // Copied first because reset destroys the expiry and role read below. A wrong code has already
  // returned and leaves the live one usable.
  const Live taken = *live_;
  live_.reset();
  if (now >= taken.expires) return {Outcome::invalid};
  return {Outcome::accepted, taken.role};
}

std::optional<PairingCode::Live> PairingCode::live(Clock::time_point now) const {
  if (!open_ || !live_ || now >= live_->expires) return std::nullopt;
  return live_;
}

void PairingCode::set_open(bool open) {
  open_ = open;
  if (!open_) live_.reset();
}

}  // namespace lumivane
