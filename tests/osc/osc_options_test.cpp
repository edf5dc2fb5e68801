// The launcher's OSC options: where to listen and whom to hear.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ui/common/errors.hpp"
#include "ui/osc/osc_options.hpp"

namespace lumivane {
namespace {

using Text = std::optional<std::string>;

// The fourth argument says whether this build has OSC. It is true here, so the result depends on
// the three texts alone.
TEST(OscOptions, GoodCombinations) {
  struct Case {
    const char* name;
    Text port, bind, allow;
    std::uint16_t want_port;
    std::string want_bind;
    std::vector<OscAllowedNetwork> want_allow;
  };
  const Case cases[] = {
      {"loopback alone", "9000", {}, {}, 9000, "127.0.0.1", {}},
      {"system's choice", "0", {}, {}, 0, "127.0.0.1", {}},
      {"bind with one network", "53000", "169.254.105.31", "169.254.0.0/16", 53000, "169.254.105.31",
       {{0xa9fe0000, 16}}},
      {"several, and a host", "9000", "10.0.0.5", "10.0.0.0/24,192.168.1.7", 9000, "10.0.0.5",
       {{0x0a000000, 24}, {0xc0a80107, 32}}},
      {"allow on loopback narrows it", "9000", {}, "127.0.0.1/32", 9000, "127.0.0.1", {{0x7f000001, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = osc_options_from(c.port, c.bind, c.allow, true);
    // Stops the test on an empty result, because the checks below dereference it.
    ASSERT_TRUE(options);
    EXPECT_EQ(options->port, c.want_port);
    EXPECT_EQ(options->bind.text(), c.want_bind);
    EXPECT_EQ(options->allow, c.want_allow);
  }
  // With none of the three texts given the result is empty, not an exception.
  EXPECT_FALSE(osc_options_from({}, {}, {}, true));
  EXPECT_FALSE(osc_options_from({}, {}, {}, false));  // no OSC asked, none missed
}

TEST(OscOptions, RefusedCombinations) {
  struct Case {
    const char* why;
    Text port, bind, allow;
    // Only the start of the message is compared, so its ending may change without touching these
    // cases.
    std::string message_start;
  };
  const Case cases[] = {
      {"bind without allow trusts the whole network", "9000", "10.0.0.5", {}, "--osc-bind needs --osc-allow"},
      {"bind without a port", {}, "10.0.0.5", "10.0.0.0/8", "--osc-bind and --osc-allow need --osc PORT"},
      {"port above 65535", "65536", {}, {}, "--osc takes a UDP port number"},
      {"port not decimal", "0x10", {}, {}, "--osc takes a UDP port number"},
      {"negative port", "-1", {}, {}, "--osc takes a UDP port number"},
      {"bind not an address", "9000", "host.local", "10.0.0.0/8", "--osc-bind takes an IPv4 address"},
      {"prefix too long", "9000", "10.0.0.5", "10.0.0.0/33", "--osc-allow takes networks"},
      {"empty entry", "9000", "10.0.0.5", "10.0.0.0/8,", "--osc-allow takes networks"},
      {"host bits past the prefix", "9000", "10.0.0.5", "10.0.0.5/8", "--osc-allow: \"10.0.0.5/8\" has host bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      osc_options_from(c.port, c.bind, c.allow, true);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      EXPECT_TRUE(e.message().starts_with(c.message_start)) << e.message();
    }
  }
}

TEST(OscOptions, ABuildWithoutOscSaysSoPlainly) {
  try {
    osc_options_from("9000", {}, {}, false);
    ADD_FAILURE() << "accepted";
  } catch (const InvalidInput& e) {
    EXPECT_TRUE(e.message().starts_with("This build of Lumivane has no OSC: oscpack was not found")) << e.message();
  }
}

TEST(OscOptions, TheAllowListDecidesWhoIsHeard) {
  const auto options = *osc_options_from("9000", "169.254.105.31", "169.254.217.0/24,10.1.2.3", true);
  struct Case {
    const char* sender;
    bool heard;
  };
  const Case cases[] = {
      {"169.254.217.249", true}, {"169.254.217.0", true},  {"169.254.218.1", false},
      {"10.1.2.3", true},        {"10.1.2.4", false},      {"127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(options.allows(Ipv4Address::require(c.sender).value()), c.heard);
  }
  // A /0 covers every address, here 8.8.8.8. It is the edge case for a mask, as shifting a 32-bit
  // value by 32 is undefined in C++.
  EXPECT_TRUE(osc_options_from("9000", "0.0.0.0", "0.0.0.0/0", true)->allows(0x08080808));
}

}  // namespace
}  // namespace lumivane
