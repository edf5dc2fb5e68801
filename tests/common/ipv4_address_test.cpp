/*
 * Checks IPv4 addresses as strict text, as 32-bit values and as networks with host lists. Text
 * enters through parse, which gives an empty optional on refusal, or through require, which throws
 * InvalidInput for the same input. The network tests then derive a /24 from an address, or build a
 * network directly, and compare the listed hosts.
 */
#include "ui/common/ipv4_address.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

TEST(Ipv4Address, ParsesAndWritesTheCanonicalDottedQuad) {
  struct Case {
    std::string text;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {"169.254.217.249", 0xA9FED9F9u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.0.0.2", 0x0A000002u},
      {"1.20.100.0", 0x01146400u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Ipv4Address> address = Ipv4Address::parse(c.text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->value(), c.want);
    // Writing the value back must give the same text, which holds because only one spelling of
    // each address is accepted.
    EXPECT_EQ(address->text(), c.text);
    EXPECT_EQ(Ipv4Address::require(c.text), *address);
  }
}

TEST(Ipv4Address, RefusesAnythingButAStrictDottedQuad) {
  struct Case {
    std::string text;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"", "empty"},
      {"256.1.1.1", "a number above 255"},
      {"01.2.3.4", "a leading zero"},
      {"1.2.3.0004", "four digits"},
      {"1.2.3", "three numbers"},
      {"1.2.3.4.5", "five numbers"},
      {"1..3.4", "an empty number"},
      {" 1.2.3.4", "a blank in front"},
      {"1.2.3.4 ", "a blank behind"},
      {"+1.2.3.4", "a sign"},
      {"1.2.3.4/24", "a prefix length"},
      {"a.b.c.d", "letters"},
      {"fe80::1", "IPv6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(Ipv4Address::parse(c.text).has_value());
    try {
      Ipv4Address::require(c.text);
      // ADD_FAILURE records the fault without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      // The message quotes the input unchanged, blanks included; for empty input the quotes stand
      // with nothing between them.
      EXPECT_EQ(std::string(e.what()), fmt::format("'{}' does not appear to be an IPv4 address", c.text));
    }
  }
}

TEST(Ipv4Address, OrdersByValueNotByText) {
  std::vector<Ipv4Address> addresses;
  for (const char* text : {"192.168.1.20", "10.0.0.2", "9.0.0.1", "192.168.1.3", "10.0.0.2"}) {
    addresses.push_back(Ipv4Address::require(text));
  }
  EXPECT_LT(addresses[2], addresses[1]);
  EXPECT_EQ(addresses[1], addresses[4]);
  EXPECT_EQ(ascending_texts(addresses),
            (std::vector<std::string>{"9.0.0.1", "10.0.0.2", "192.168.1.3", "192.168.1.20"}));
}

TEST(Ipv4Address, HostsOfItsSlash24) {
  const Ipv4Network network = Ipv4Address::require("192.168.1.20").network_24();
  EXPECT_EQ(network, (Ipv4Network{0xC0A80100u, 24}));
  EXPECT_EQ(network.text(), "192.168.1.0/24");
  const std::vector<std::string> hosts = network.hosts();
  ASSERT_EQ(hosts.size(), 254u);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Of the 256 addresses, .0 and .255 are left out, so index 0 holds .1 and index 253 holds
    // .254.
    ASSERT_EQ(hosts[i], fmt::format("192.168.1.{}", i + 1));
  }
}

TEST(Ipv4Network, HostsOfOtherPrefixLengths) {
  struct Case {
    Ipv4Network network;
    std::vector<std::string> want;
  };
  // A /30 spans .0 to .3 and loses its first and last address. A /31 and a /32 have none to spare,
  // so they keep both addresses and the single one.
  const std::vector<Case> cases = {
      {{0x0A010200u, 30}, {"10.1.2.1", "10.1.2.2"}},
      {{0x0A010200u, 31}, {"10.1.2.0", "10.1.2.1"}},
      {{0x0A010200u, 32}, {"10.1.2.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network.text());
    EXPECT_EQ(c.network.hosts(), c.want);
  }
}

TEST(ParseIpv4, AcceptsOnlyStrictDottedQuads) {
  struct Case {
    const char* input;
    bool ok;
  };
  const Case cases[] = {
      {"169.254.217.249", true}, {"0.0.0.0", true},      {"255.255.255.255", true},
      {"256.1.1.1", false},      {"01.2.3.4", false},    {"1.2.3", false},
      {"1.2.3.4.5", false},      {"", false},            {" 1.2.3.4", false},
      {"1.2.3.4 ", false},       {"1..3.4", false},      {"a.b.c.d", false},
      {"1.2.3.0004", false},     {"+1.2.3.4", false},    {"1.2.3.4/24", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Ipv4Address::parse(c.input).has_value(), c.ok);
  }
  EXPECT_THROW(Ipv4Address::require("300.1.1.1"), InvalidInput);
}

}  // namespace
}  // namespace lumivane
