#pragma once
// IPv4 addresses as numbers: read from strict dotted-quad text, written back, ordered by
// value, and the networks around them that the sweeps walk.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

struct Ipv4Network;

class Ipv4Address {
 public:
  constexpr Ipv4Address() = default;
  constexpr explicit Ipv4Address(std::uint32_t value) : value_(value) {}

  // Four decimal numbers 0-255 joined by dots, no leading zeros, nothing else.
  static std::optional<Ipv4Address> parse(std::string_view text);
  // As parse, but InvalidInput carrying the parser's message.
  static Ipv4Address require(std::string_view text);

  constexpr std::uint32_t value() const { return value_; }
  // The canonical dotted quad.
  std::string text() const;
  // The /24 network that holds this address.
  Ipv4Network network_24() const;

  friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;

 private:
  std::uint32_t value_ = 0;
};

struct Ipv4Network {
  std::uint32_t address = 0;  // host bits zero
  int prefix_length = 24;

  // "192.168.1.0/24"
  std::string text() const;
  // Every address but the network and broadcast ones, ascending.
  std::vector<std::string> hosts() const;
  bool operator==(const Ipv4Network&) const = default;
};

// The canonical texts of `addresses`, each once, in ascending order of value.
std::vector<std::string> ascending_texts(std::vector<Ipv4Address> addresses);

}  // namespace lumivane
