#pragma once
// Writes DNS messages byte by byte: whole answers for the responder, and deliberately
// malformed ones (raw bytes, bad pointers, false lengths) for tests and seed files.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

class DnsBuilder {
 public:
  static constexpr std::uint16_t RESPONSE = 0x8400;  // response bit and authoritative answer

  DnsBuilder& header(std::uint16_t flags, std::uint16_t questions, std::uint16_t answers,
                     std::uint16_t authority = 0, std::uint16_t additional = 0);
  // A dotted name without compression: each part as a length byte and its bytes, then the root.
  DnsBuilder& name(std::string_view dotted);
  DnsBuilder& label(std::string_view bytes);
  DnsBuilder& pointer(std::size_t offset);
  DnsBuilder& u8(std::uint8_t value);
  DnsBuilder& u16(std::uint16_t value);
  DnsBuilder& u32(std::uint32_t value);
  DnsBuilder& raw(std::string_view bytes);
  DnsBuilder& raw(std::initializer_list<std::uint8_t> bytes);

  DnsBuilder& question(std::string_view name, std::uint16_t type = 12, std::uint16_t klass = 1);
  // Type, class IN, TTL and data length: the fixed part after an owner name.
  DnsBuilder& record_header(std::uint16_t type, std::uint32_t ttl, std::uint16_t data_length);

  // Whole records with uncompressed names.
  DnsBuilder& ptr(std::string_view owner, std::string_view target, std::uint32_t ttl = 4500);
  DnsBuilder& srv(std::string_view owner, std::uint16_t port, std::string_view target,
                  std::uint32_t ttl = 120);
  DnsBuilder& a(std::string_view owner, std::string_view dotted_quad, std::uint32_t ttl = 120);
  DnsBuilder& txt(std::string_view owner, const std::vector<std::string>& strings, std::uint32_t ttl = 4500);

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Length of `dotted` written by DnsBuilder::name.
std::size_t encoded_name_size(std::string_view dotted);

}  // namespace lumivane
