/*
 * Builds complete mDNS responses as raw bytes, one ordinary and the rest filling a datagram with
 * names that are long or slow to follow. Names are written once and then reached by compression
 * pointers, to offsets worked out from size() or to CHAIN_START. A record's data length goes out
 * before its data, so it is worked out by hand and must change with what follows it. Two functions
 * learn their record count only while filling, so they patch it into the finished bytes.
 */
#include "tests/discovery/sample_datagrams.hpp"

#include <string>

#include <fmt/format.h>

#include "tools/dpro-mdns/dns_builder.hpp"
#include "ui/common/ipv4_address.hpp"

namespace lumivane::testing {
namespace {

constexpr std::size_t MAX_DATAGRAM = 65535;
// The most a UDP datagram over IPv4 can carry, so that these can be sent.
constexpr std::size_t MAX_UDP_PAYLOAD = 65507;
// At 2 bytes a label the chain spans offsets 12 to 16011, below 16384, the end of what a 14-bit
// compression pointer can reach.
constexpr std::size_t CHAIN_LABELS = 8000;
constexpr std::size_t CHAIN_START = 12;
constexpr std::string_view SERVICE_TEXT = "_oca._tcp.local";

}  // namespace

std::vector<std::uint8_t> typical_answer(const std::string& device_ip) {
  DnsBuilder b;
  b.header(DnsBuilder::RESPONSE, 0, 1, 0, 3);
  const std::size_t service_at = b.size();
  // The 18 bytes of data are 1 + 15 for the instance label and 2 for the pointer.
  b.name("_oca._tcp.local").record_header(12, 4500, 18);
  const std::size_t instance_at = b.size();
  b.label("na2-dpro-0a1b2c").pointer(service_at);
  const std::vector<std::string> txt = {
      "txtvers=1",           "Model=DPRO",     "Manufacturer=NA2",
      "Serial=0A1B2C3D4E5F", "Firmware=1.4.2", "IPv4 Address=" + device_ip + ":49280",
      "Protocol=OCA/1.0",    "Channels=2x2",   "Description=Two-channel network interface"};
  std::size_t txt_size = 0;
  for (const auto& s : txt) txt_size += 1 + s.size();
  b.pointer(instance_at).record_header(16, 4500, static_cast<std::uint16_t>(txt_size));
  for (const auto& s : txt) b.label(s);
  b.pointer(instance_at).record_header(33, 120, 6 + 14);
  b.u16(0).u16(0).u16(49280);
  const std::size_t host_at = b.size();
  // Ten bytes on, past the encoded _oca and _tcp, the pointer lands on local.
  b.label("dpro-0a1b2c").pointer(service_at + 10);
  b.pointer(host_at).record_header(1, 120, 4).u32(Ipv4Address::require(device_ip).value());
  return b.bytes();
}

std::vector<std::uint8_t> worst_case_questions() {
  DnsBuilder b;
  const std::size_t chain_bytes = 2 * CHAIN_LABELS + 1 + 4;
  // After the header and the first question 49518 bytes remain, 6 for each repeat: 8253 repeats,
  // 8254 questions.
  const auto questions = static_cast<std::uint16_t>(1 + (MAX_DATAGRAM - 12 - chain_bytes) / 6);
  b.header(DnsBuilder::RESPONSE, questions, 0);
  for (std::size_t i = 0; i < CHAIN_LABELS; ++i) b.label("a");
  b.u8(0).u16(12).u16(1);
  for (std::size_t q = 1; q < questions; ++q) b.pointer(CHAIN_START).u16(12).u16(1);
  while (b.size() < MAX_DATAGRAM) b.u8(0);
  return b.bytes();
}

std::vector<std::uint8_t> worst_case_records() {
  DnsBuilder b;
  const std::size_t chain_bytes = 2 * CHAIN_LABELS + 1 + 4;
  // Two bytes stay back for the closing pointer; 49516 / 12 gives 4126 records, and 4 zeros pad
  // the end.
  const std::size_t count = (MAX_DATAGRAM - 12 - chain_bytes - 2) / 12;
  b.header(DnsBuilder::RESPONSE, 1, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < CHAIN_LABELS; ++i) b.label("a");
  b.u8(0).u16(12).u16(1);
  // Each PTR's data is empty, so its target is read where the next record's owner begins.
  for (std::size_t r = 0; r < count; ++r) {
    b.pointer(CHAIN_START + 2 * (r % CHAIN_LABELS)).record_header(12, 1, 0);
  }
  b.pointer(CHAIN_START);
  while (b.size() < MAX_DATAGRAM) b.u8(0);
  return b.bytes();
}

std::vector<std::uint8_t> long_name_answer(std::size_t labels) {
  DnsBuilder b;
  b.header(DnsBuilder::RESPONSE, 0, 0);
  const std::size_t service_at = b.size();
  b.name(SERVICE_TEXT);
  // The name starts after the 10 bytes of type, class, TTL and data length.
  const std::size_t instance_at = b.size() + 10;
  const auto instance_size =
      static_cast<std::uint16_t>(encoded_name_size("na2-dpro-long") - 1 + 2 * labels + 2);
  b.record_header(12, 4500, instance_size).label("na2-dpro-long");
  for (std::size_t i = 0; i < labels; ++i) b.label("a");
  b.pointer(service_at);
  b.pointer(instance_at).record_header(33, 120, 8).u16(0).u16(0).u16(49280).pointer(instance_at);
  std::size_t count = 2;
  const auto address = Ipv4Address::require(LONG_NAME_DEVICE_IP).value();
  while (b.size() + 16 <= MAX_UDP_PAYLOAD) {
    b.pointer(instance_at).record_header(1, 120, 4).u32(address);
    ++count;
  }
  std::vector<std::uint8_t> bytes = b.bytes();
  // Bytes 6 and 7 hold the answer count, high byte first.
  bytes[6] = static_cast<std::uint8_t>(count >> 8);
  bytes[7] = static_cast<std::uint8_t>(count & 0xFF);
  return bytes;
}

std::vector<std::uint8_t> names_at_the_limit(std::uint32_t serial) {
  // The shared tail, the question's name: four labels of 60 bytes and the root, 245 bytes.
  // Each owner adds a label of 9 bytes (10 with its length) before it: 255 bytes in all.
  DnsBuilder b;
  b.header(DnsBuilder::RESPONSE, 1, 0);
  const std::size_t tail_at = b.size();
  for (char c : std::string("wxyz")) b.label(std::string(60, c));
  b.u8(0).u16(1).u16(1);
  std::size_t count = 0;
  while (b.size() + 10 + 2 + 14 <= MAX_UDP_PAYLOAD) {
    // The mask keeps the label at nine characters: serial 1 and count 10 give 00010000a.
    b.label(fmt::format("{:04x}{:05x}", serial & 0xFFFF, count)).pointer(tail_at);
    b.record_header(1, 120, 4).raw({169, 254, 60, 60});
    ++count;
  }
  std::vector<std::uint8_t> bytes = b.bytes();
  bytes[6] = static_cast<std::uint8_t>(count >> 8);
  bytes[7] = static_cast<std::uint8_t>(count & 0xFF);
  return bytes;
}

}  // namespace lumivane::testing
