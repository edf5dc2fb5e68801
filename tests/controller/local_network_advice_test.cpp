// The words of a device connection that the host refused at once: on macOS they say how to
// let Lumivane reach the local network; elsewhere, or when the failure took its time, they
// are the operating system's alone.

#include "ui/controller/local_network_advice.hpp"

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

TEST(LocalNetworkAdvice, OnlyAnImmediateRefusalOnMacOSGetsTheAdvice) {
  struct Case {
    const char* name;
    HostPlatform platform;
    int error;
    std::chrono::steady_clock::duration elapsed;
    bool advised;
  };
  const Case cases[] = {
      {"macOS refuses the route before any packet", HostPlatform::macos, EHOSTUNREACH, 2ms, true},
      {"macOS refuses the send itself", HostPlatform::macos, EPERM, 0ms, true},
      {"just inside the window", HostPlatform::macos, EHOSTUNREACH, 49ms, true},
      // The neighbour lookup gave up: the device is really away.
      {"at the window's end", HostPlatform::macos, EHOSTUNREACH, 50ms, false},
      {"after the neighbour lookup's wait", HostPlatform::macos, EHOSTUNREACH, 3s, false},
      {"a slow refusal of the send", HostPlatform::macos, EPERM, 200ms, false},
      // The device or the network answered: privacy has nothing to do with it.
      {"the device refused", HostPlatform::macos, ECONNREFUSED, 1ms, false},
      {"no network at all", HostPlatform::macos, ENETUNREACH, 1ms, false},
      {"the host is down", HostPlatform::macos, EHOSTDOWN, 1ms, false},
      // No such privacy setting exists elsewhere.
      {"another host's unreachable route", HostPlatform::other, EHOSTUNREACH, 1ms, false},
      {"another host's firewall", HostPlatform::other, EPERM, 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want =
        c.advised ? os_message(c.error) + ". " + LOCAL_NETWORK_ADVICE : os_message(c.error);
    EXPECT_EQ(device_network_message(c.platform, c.error, c.elapsed), want);
  }
  EXPECT_EQ(std::string(LOCAL_NETWORK_ADVICE),
            "macOS may be blocking Lumivane from the local network: allow it in System Settings "
            "\xe2\x80\xba Privacy & Security \xe2\x80\xba Local Network, then try again.");
}

TEST(LocalNetworkAdvice, TheThrownErrorKeepsItsKindAndErrno) {
  struct Case {
    const char* name;
    int error;
    bool timeout;
  };
  const Case cases[] = {
      {"a refusal", EHOSTUNREACH, false},
      {"a firewall's refusal", EPERM, false},
      {"a refused connection", ECONNREFUSED, false},
      {"the connect's bound ran out", ETIMEDOUT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      throw_device_network_error(c.error, 1ms);
    } catch (const NetworkError& error) {
      EXPECT_EQ(dynamic_cast<const TimeoutError*>(&error) != nullptr, c.timeout);
      EXPECT_EQ(error.code().value(), c.error);
      EXPECT_EQ(error.message(), device_network_message(THIS_HOST, c.error, 1ms));
    }
  }
}

}  // namespace
}  // namespace lumivane
