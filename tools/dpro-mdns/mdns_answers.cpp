/*
 * Builds the datagrams with which a simulated device answers an mDNS browse query, and decides
 * which incoming datagrams are such queries. answers() first derives the device's DNS names from
 * its IPv4 address, then lays out the PTR, SRV, A or TXT records as the mode asks.
 * is_browse_query() works on raw bytes and shares just the service name with the answering side.
 * The functions keep no state between calls, so the order of calls does not matter.
 */
#include "tools/dpro-mdns/mdns_answers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "tools/dpro-mdns/dns_builder.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/ipv4_address.hpp"
#include "ui/discovery/mdns_reader.hpp"

namespace lumivane {
namespace {

// Parsing, naming and the usage text read this one table. A mode without a row here cannot be
// parsed, and its name comes out as "?".
constexpr std::array<std::pair<AnswerMode, std::string_view>, 8> MODES = {{
    {AnswerMode::single, "single"},
    {AnswerMode::split, "split"},
    {AnswerMode::txt_only, "txt-only"},
    {AnswerMode::upper_case, "upper-case"},
    {AnswerMode::goodbye, "goodbye"},
    {AnswerMode::wrong_port, "wrong-port"},
    {AnswerMode::several, "several"},
    {AnswerMode::malformed_first, "malformed-first"},
}};

constexpr std::uint16_t DEVICE_PORT = 49280;
constexpr std::uint32_t TTL = 120;

struct Device {
  std::string instance;
  std::string host;
  std::string ip;
};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

Device device_for(const std::string& ip, bool upper_case = false) {
  const std::string quad = Ipv4Address::require(ip).text();
  std::string tag;
  std::size_t at = quad.find('.') + 1;
  for (int i = 0; i < 3; ++i) {
    // On the third pass there is no dot left and find() gives npos. substr() clips the huge length
    // to the end of the text, and the loop ends before the wrapped position is used.
    const auto dot = quad.find('.', at);
    tag += fmt::format("{:02x}", std::stoi(quad.substr(at, dot - at)));
    at = dot + 1;
  }
  Device d{"na2-dpro-" + tag + "._oca._tcp.local", "dpro-" + tag + ".local", quad};
  if (upper_case) {
    d.instance = upper(d.instance);
    d.host = upper(d.host);
  }
  return d;
}

std::vector<std::uint8_t> one_datagram(const std::vector<Device>& devices, std::string_view service,
                                       std::uint16_t port, std::uint32_t ttl) {
  const auto n = static_cast<std::uint16_t>(devices.size());
  DnsBuilder b;
  // The n PTR records are the answers and the 2n SRV and A records the additional ones. DNS tells
  // sections apart by these counts and the record order, so the PTRs must be written first.
  b.header(DnsBuilder::RESPONSE, 0, n, 0, static_cast<std::uint16_t>(2 * n));
  for (const auto& d : devices) b.ptr(service, d.instance, ttl);
  for (const auto& d : devices) b.srv(d.instance, port, d.host, ttl);
  for (const auto& d : devices) b.a(d.host, d.ip, ttl);
  return b.bytes();
}

std::string with_last_number(const std::string& quad, int last) {
  return quad.substr(0, quad.rfind('.') + 1) + std::to_string(last);
}

}  // namespace

std::optional<AnswerMode> parse_answer_mode(std::string_view text) {
  for (const auto& [mode, name] : MODES) {
    if (name == text) return mode;
  }
  return std::nullopt;
}

std::string_view answer_mode_name(AnswerMode mode) {
  for (const auto& [m, name] : MODES) {
    if (m == mode) return name;
  }
  return "?";
}

std::string answer_mode_names() {
  std::string out;
  for (const auto& [mode, name] : MODES) {
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> answers(AnswerMode mode, const std::string& device_ip) {
  const Device device = device_for(device_ip);
  switch (mode) {
    case AnswerMode::single:
      return {one_datagram({device}, SERVICE, DEVICE_PORT, TTL)};
    // Each record is the single answer of its own message, so a reader has to join them by name:
    // PTR to instance, SRV to host, A to address. No TTL is passed, so the builder's default
    // applies.
    case AnswerMode::split:
      return {DnsBuilder().header(DnsBuilder::RESPONSE, 0, 1).ptr(SERVICE, device.instance).bytes(),
              DnsBuilder()
                  .header(DnsBuilder::RESPONSE, 0, 1)
                  .srv(device.instance, DEVICE_PORT, device.host)
                  .bytes(),
              DnsBuilder().header(DnsBuilder::RESPONSE, 0, 1).a(device.host, device.ip).bytes()};
    // The port is spelled out in the text and must change together with DEVICE_PORT.
    case AnswerMode::txt_only:
      return {DnsBuilder()
                  .header(DnsBuilder::RESPONSE, 0, 1, 0, 1)
                  .ptr(SERVICE, device.instance)
                  .txt(device.instance, {"txtvers=1", "Model=DPRO", "IPv4 Address=" + device.ip + ":49280"})
                  .bytes()};
    case AnswerMode::upper_case:
      return {one_datagram({device_for(device_ip, true)}, upper(std::string(SERVICE)), DEVICE_PORT, TTL)};
    // In mDNS a TTL of 0 withdraws a record.
    case AnswerMode::goodbye:
      return {one_datagram({device}, SERVICE, DEVICE_PORT, 0)};
    case AnswerMode::wrong_port:
      return {one_datagram({device}, SERVICE, DEVICE_PORT + 1, TTL)};
    // A device address that already ends in 100 or 9 puts the same device in the list twice.
    case AnswerMode::several:
      return {one_datagram(
          {device, device_for(with_last_number(device.ip, 100)), device_for(with_last_number(device.ip, 9))},
          SERVICE, DEVICE_PORT, TTL)};
    case AnswerMode::malformed_first: {
      auto whole = one_datagram({device}, SERVICE, DEVICE_PORT, TTL);
      // The first half still has the whole 12-byte header, so its counts promise three records
      // that the bytes do not hold.
      std::vector<std::uint8_t> cut(whole.begin(),
                                    whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
      return {cut, whole};
    }
  }
  return {};
}

bool is_browse_query(std::span<const std::uint8_t> datagram) {
  // A DNS header is 12 bytes, and the top bit of byte 2 marks a response. Refusing responses also
  // keeps the responder from answering its own multicast.
  if (datagram.size() < 12 || (datagram[2] & 0x80) != 0) return false;
  const std::size_t questions = static_cast<std::size_t>((datagram[4] << 8) | datagram[5]);
  std::size_t at = 12;
  try {
    for (std::size_t q = 0; q < questions; ++q) {
      const auto [name, next] = dns_name(datagram, at);
      // Type and class take four bytes after the name, and must fit before the type is read.
      if (next + 4 > datagram.size()) return false;
      const int type = (datagram[next] << 8) | datagram[next + 1];
      // Type 12 is PTR and 255 is ANY. The first match decides, so a broken question after it does
      // no harm.
      if (name == SERVICE && (type == 12 || type == 255)) return true;
      at = next + 4;
    }
  } catch (const InvalidInput&) {
    return false;
  }
  return false;
}

}  // namespace lumivane
