#include "tests/discovery/sample_datagrams.hpp"

#include <string>

#include "tools/dpro-mdns/dns_builder.hpp"

namespace lumivane::testing {
namespace {

constexpr std::size_t MAX_DATAGRAM = 65535;
constexpr std::size_t CHAIN_LABELS = 8000;
constexpr std::size_t CHAIN_START = 12;

}  // namespace

std::vector<std::uint8_t> typical_answer() {
  DnsBuilder b;
  b.header(DnsBuilder::RESPONSE, 0, 1, 0, 3);
  const std::size_t service_at = b.size();
  b.name("_oca._tcp.local").record_header(12, 4500, 18);
  const std::size_t instance_at = b.size();
  b.label("na2-dpro-0a1b2c").pointer(service_at);
  const std::vector<std::string> txt = {
      "txtvers=1",           "Model=DPRO",     "Manufacturer=NA2",
      "Serial=0A1B2C3D4E5F", "Firmware=1.4.2", "IPv4 Address=169.254.217.249:49280",
      "Protocol=OCA/1.0",    "Channels=2x2",   "Description=Two-channel network interface"};
  std::size_t txt_size = 0;
  for (const auto& s : txt) txt_size += 1 + s.size();
  b.pointer(instance_at).record_header(16, 4500, static_cast<std::uint16_t>(txt_size));
  for (const auto& s : txt) b.label(s);
  b.pointer(instance_at).record_header(33, 120, 6 + 14);
  b.u16(0).u16(0).u16(49280);
  const std::size_t host_at = b.size();
  b.label("dpro-0a1b2c").pointer(service_at + 10);
  b.pointer(host_at).record_header(1, 120, 4).raw({169, 254, 217, 249});
  return b.bytes();
}

std::vector<std::uint8_t> worst_case_questions() {
  DnsBuilder b;
  const std::size_t chain_bytes = 2 * CHAIN_LABELS + 1 + 4;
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

}  // namespace lumivane::testing
