/*
 * Each method appends to one byte vector and returns the builder, so a message is a chain of calls
 * in wire order. Larger pieces are built from smaller ones: records from names and record_header,
 * names from labels, and numbers from single bytes, high byte first. Nothing is patched
 * afterwards, so counts and data lengths must be known before the data they describe is written.
 */
#include "tools/dpro-mdns/dns_builder.hpp"

#include "ui/common/errors.hpp"
#include "ui/common/ipv4_address.hpp"

namespace lumivane {

DnsBuilder& DnsBuilder::header(std::uint16_t flags, std::uint16_t questions, std::uint16_t answers,
                               std::uint16_t authority, std::uint16_t additional) {
  // The leading 0 is the message id. The counts are written as given and not compared with the
  // records that follow.
  return u16(0).u16(flags).u16(questions).u16(answers).u16(authority).u16(additional);
}

// "a.local" becomes 1, a, 5, local, 0; an empty name is just the closing 0.
DnsBuilder& DnsBuilder::name(std::string_view dotted) {
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    label(dotted.substr(0, dot));
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  return u8(0);
}

DnsBuilder& DnsBuilder::label(std::string_view bytes) {
  u8(static_cast<std::uint8_t>(bytes.size()));
  return raw(bytes);
}

DnsBuilder& DnsBuilder::pointer(std::size_t offset) {
  // The two top bits mark a pointer and the other 14 hold the offset: 0x123 gives C1 23.
  return u8(static_cast<std::uint8_t>(0xC0 | ((offset >> 8) & 0x3F)))
      .u8(static_cast<std::uint8_t>(offset & 0xFF));
}

DnsBuilder& DnsBuilder::u8(std::uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

DnsBuilder& DnsBuilder::u16(std::uint16_t value) {
  return u8(static_cast<std::uint8_t>(value >> 8)).u8(static_cast<std::uint8_t>(value & 0xFF));
}

DnsBuilder& DnsBuilder::u32(std::uint32_t value) {
  return u16(static_cast<std::uint16_t>(value >> 16)).u16(static_cast<std::uint16_t>(value & 0xFFFF));
}

DnsBuilder& DnsBuilder::raw(std::string_view bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

DnsBuilder& DnsBuilder::raw(std::initializer_list<std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

DnsBuilder& DnsBuilder::question(std::string_view name_text, std::uint16_t type, std::uint16_t klass) {
  return name(name_text).u16(type).u16(klass);
}

DnsBuilder& DnsBuilder::record_header(std::uint16_t type, std::uint32_t ttl, std::uint16_t data_length) {
  return u16(type).u16(1).u32(ttl).u16(data_length);
}

DnsBuilder& DnsBuilder::ptr(std::string_view owner, std::string_view target, std::uint32_t ttl) {
  // The target's size is worked out first because the length field stands before it.
  name(owner).record_header(12, ttl, static_cast<std::uint16_t>(encoded_name_size(target)));
  return name(target);
}

DnsBuilder& DnsBuilder::srv(std::string_view owner, std::uint16_t port, std::string_view target,
                            std::uint32_t ttl) {
  // The 6 covers priority, weight and port at two bytes each; with the target "dpro.local" the
  // length is 6 + 12 = 18.
  name(owner).record_header(33, ttl, static_cast<std::uint16_t>(6 + encoded_name_size(target)));
  return u16(0).u16(0).u16(port).name(target);
}

DnsBuilder& DnsBuilder::a(std::string_view owner, std::string_view dotted_quad, std::uint32_t ttl) {
  // The address is checked before the owner is written, so a throw here would leave the message
  // unchanged.
  const std::string quad = Ipv4Address::require(dotted_quad).text();
  name(owner).record_header(1, ttl, 4);
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dot = quad.find('.', at);
    // For the last part no dot is found, and the huge count makes substr take the rest of the
    // text.
    u8(static_cast<std::uint8_t>(std::stoi(quad.substr(at, dot - at))));
    at = dot + 1;
  }
  return *this;
}

DnsBuilder& DnsBuilder::txt(std::string_view owner, const std::vector<std::string>& strings,
                            std::uint32_t ttl) {
  std::size_t length = 0;
  // Each string costs one length byte more than its text: "a=1" and "b" give 4 + 2 = 6.
  for (const auto& s : strings) length += 1 + s.size();
  name(owner).record_header(16, ttl, static_cast<std::uint16_t>(length));
  for (const auto& s : strings) label(s);
  return *this;
}

std::size_t encoded_name_size(std::string_view dotted) {
  // Each dot's place is taken by a length byte, which leaves the first length byte and the final 0
  // to add: "a.local" is 7 + 2 = 9. This holds for names without a trailing dot.
  return dotted.empty() ? 1 : dotted.size() + 2;
}

}  // namespace lumivane
