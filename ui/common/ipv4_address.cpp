/*
 * Converts IPv4 addresses between strict dotted text and a 32-bit number with the first part in
 * the top byte, so comparing numbers compares the parts from left to right. Networks do their
 * arithmetic on the number and turn the results back into text.
 */
#include "ui/common/ipv4_address.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ui/common/errors.hpp"

namespace lumivane {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // At most three digits are taken, so value stays below 1000; a fourth digit is left for the
    // dot or end check to refuse.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t length = i - start;
    if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return std::nullopt;
    address = (address << 8) | value;
  }
  if (i != text.size()) return std::nullopt;
  return Ipv4Address(address);
}

Ipv4Address Ipv4Address::require(std::string_view text) {
  if (auto address = parse(text)) return *address;
  throw InvalidInput(fmt::format("'{}' does not appear to be an IPv4 address", text));
}

std::string Ipv4Address::text() const {
  char buffer[16];
  char* out = buffer;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned part = (value_ >> shift) & 0xFF;
    if (part >= 100) *out++ = static_cast<char>('0' + part / 100);
    if (part >= 10) *out++ = static_cast<char>('0' + part / 10 % 10);
    *out++ = static_cast<char>('0' + part % 10);
    if (shift > 0) *out++ = '.';
  }
  return std::string(buffer, out);
}

Ipv4Network Ipv4Address::network_24() const {
  return Ipv4Network{value_ & 0xFFFFFF00u, 24};
}

std::string Ipv4Network::text() const {
  return fmt::format("{}/{}", Ipv4Address(address).text(), prefix_length);
}

std::vector<std::string> Ipv4Network::hosts() const {
  // A /24 gives size 256 and hosts 1 to 254; a /30 gives size 4 and two hosts. The prefix must be
  // at least 1, since shifting by 32 is undefined.
  const std::uint32_t size = prefix_length >= 32 ? 1u : (1u << (32 - prefix_length));
  std::vector<std::string> out;
  // A /31 or /32 has no network and broadcast address to leave out.
  const std::uint32_t first = size <= 2 ? 0 : 1;
  const std::uint32_t end = size <= 2 ? size : size - 1;
  out.reserve(end - first);
  for (std::uint32_t i = first; i < end; ++i) out.push_back(Ipv4Address(address + i).text());
  return out;
}

std::vector<std::string> ascending_texts(std::vector<Ipv4Address> addresses) {
  std::sort(addresses.begin(), addresses.end());
  // unique drops only equal neighbours, so the sort must come first.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const Ipv4Address& address : addresses) texts.push_back(address.text());
  return texts;
}

}  // namespace lumivane
