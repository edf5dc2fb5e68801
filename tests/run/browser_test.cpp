// The opener chosen for each host; the launcher's process test runs the one of this host.

#include <gtest/gtest.h>

#include "ui/run/browser.hpp"

namespace lumivane {
namespace {

TEST(BrowserCommand, EachHostsOwnOpenerWithTheUrlAsItsOnlyArgument) {
  const std::string url = "http://127.0.0.1:8767";
  struct Case {
    const char* name;
    HostSystem host;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"macOS", HostSystem::macos, {"open", url}},
      {"other POSIX hosts", HostSystem::other_posix, {"xdg-open", url}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_command(url, c.host), c.want);
  }
#ifdef __APPLE__
  EXPECT_EQ(browser_command(url), cases[0].want);
#else
  EXPECT_EQ(browser_command(url), cases[1].want);
#endif
}

}  // namespace
}  // namespace lumivane
