#pragma once
// macOS's Local Network privacy refuses a program the local network at once ("No route to
// host", "Operation not permitted") until the user allows it; a device connection that fails
// so fast says how to allow it, where a slow failure is a device that is really away.

#include <chrono>
#include <string>

#include "ui/common/errors.hpp"

namespace lumivane {

enum class HostPlatform { macos, other };

#ifdef __APPLE__
inline constexpr HostPlatform THIS_HOST = HostPlatform::macos;
#else
inline constexpr HostPlatform THIS_HOST = HostPlatform::other;
#endif

// A refusal faster than this comes from the host itself, not from the network.
inline constexpr std::chrono::milliseconds LOCAL_REFUSAL_WINDOW{50};

inline constexpr const char* LOCAL_NETWORK_ADVICE =
    "macOS may be blocking Lumivane from the local network: allow it in System Settings \u203a "
    "Privacy & Security \u203a Local Network, then try again.";

// The user's message for a connect or send to a device that failed with errno `err` after
// `elapsed`: the operating system's words, followed by LOCAL_NETWORK_ADVICE on macOS when
// the error is EHOSTUNREACH or EPERM and came within LOCAL_REFUSAL_WINDOW.
std::string device_network_message(HostPlatform platform, int err,
                                   std::chrono::steady_clock::duration elapsed);

// Throws for a connect or send to a device that failed with errno `err` after `elapsed` on
// this host: as throw_os_error does, with device_network_message's words.
[[noreturn]] void throw_device_network_error(int err, std::chrono::steady_clock::duration elapsed);

}  // namespace lumivane
