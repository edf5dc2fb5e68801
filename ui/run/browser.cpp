#include "ui/run/browser.hpp"

#include <exception>

#include "ui/common/command_runner.hpp"

namespace lumivane {

std::vector<std::string> browser_command(const std::string& url, HostSystem host) {
  // macOS's open hands the URL to the default browser; elsewhere the desktop's xdg-open does.
  return {host == HostSystem::macos ? "open" : "xdg-open", url};
}

void open_in_browser(const std::string& url) {
  try {
    run_command(browser_command(url));
  } catch (const std::exception&) {
    // The browser is a convenience; the URL is printed either way.
  }
}

}  // namespace lumivane
