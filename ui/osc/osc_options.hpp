#pragma once
// The launcher's OSC options read into where to listen and whom to hear: --osc PORT alone
// listens on 127.0.0.1; --osc-bind ADDRESS listens there instead and then hears only the
// senders that --osc-allow names.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/common/ipv4_address.hpp"

namespace lumivane {

// Whether this build has the OSC server (oscpack was found when it was built).
#ifdef LUMIVANE_HAS_OSC
inline constexpr bool OSC_BUILT = true;
#else
inline constexpr bool OSC_BUILT = false;
#endif

struct OscAllowedNetwork {
  std::uint32_t address = 0;  // host bits zero
  int prefix_length = 32;

  bool contains(std::uint32_t host) const;
  bool operator==(const OscAllowedNetwork&) const = default;
};

struct OscOptions {
  std::uint16_t port = 0;  // 0: the system chooses
  Ipv4Address bind{0x7f000001};
  std::vector<OscAllowedNetwork> allow;  // empty: every sender the bind address can hear

  bool allows(std::uint32_t sender) const;
};

// "A.B.C.D/N" or "A.B.C.D" (one host), comma-separated. InvalidInput names the bad entry.
std::vector<OscAllowedNetwork> parse_allow_list(const std::string& text);

// The options as given on the command line (each absent when not given); none without
// --osc. InvalidInput for a combination or value that cannot be used, and for any of them
// in a build without OSC.
std::optional<OscOptions> osc_options_from(const std::optional<std::string>& port,
                                           const std::optional<std::string>& bind,
                                           const std::optional<std::string>& allow, bool osc_built = OSC_BUILT);

}  // namespace lumivane
