#pragma once
// The one live pairing code: minted on the computer, shown as a QR code, redeemed once by a
// phone within its lifetime. Pausing pairing drops it. Not thread-safe; the caller locks.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ui/lan/device_role.hpp"

namespace lumivane {

class PairingCode {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds LIFETIME{300};
  static constexpr std::size_t CODE_BYTES = 16;

  struct Live {
    std::string code;
    DeviceRole role;
    Clock::time_point expires;
  };

  enum class Outcome { accepted, invalid, paused };
  struct Redeemed {
    Outcome outcome;
    DeviceRole role = DeviceRole::view_only;  // meaningful when accepted
  };

  // A new code granting `role`, replacing any earlier one. Failure while paused.
  const Live& mint(DeviceRole role, Clock::time_point now);

  // Takes `code` if it is the live one and still valid; it is used up either way it matches.
  Redeemed redeem(std::string_view code, Clock::time_point now);

  // The live code, unless there is none, it has expired or pairing is paused.
  std::optional<Live> live(Clock::time_point now) const;

  void set_open(bool open);
  bool open() const { return open_; }

 private:
  std::optional<Live> live_;
  bool open_ = true;
};

}  // namespace lumivane
