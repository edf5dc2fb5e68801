#pragma once
// Opening a URL in the user's default browser, with each host's own opener.

#include <string>
#include <vector>

namespace lumivane {

enum class HostSystem { macos, other_posix };

#ifdef __APPLE__
inline constexpr HostSystem THIS_HOST = HostSystem::macos;
#else
inline constexpr HostSystem THIS_HOST = HostSystem::other_posix;
#endif

// The command (argument vector, found through PATH) that opens `url` on `host`.
std::vector<std::string> browser_command(const std::string& url, HostSystem host = THIS_HOST);

// Runs that command; its outcome is not looked at, since the URL is printed either way.
void open_in_browser(const std::string& url);

}  // namespace lumivane
