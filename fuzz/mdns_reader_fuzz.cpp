// Any datagram: the reader either fails with a format error or returns records that agree
// with a plain record walk reading every name afresh; address selection never fails.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "ui/common/errors.hpp"
#include "ui/discovery/mdns_reader.hpp"

namespace lumivane {
namespace {

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

// One line per kept record, or the error message; names read one by one with dns_name.
std::vector<std::string> plain_walk(std::span<const std::uint8_t> p) {
  std::vector<std::string> out;
  try {
    const std::size_t n = p.size();
    if (n < 12) throw InvalidInput("Truncated DNS header");
    if ((be16(p, 2) & 0x8000) == 0) return out;
    std::size_t at = 12;
    for (std::size_t q = 0; q < be16(p, 4); ++q) at = dns_name(p, at).second + 4;
    const std::size_t count = std::size_t{be16(p, 6)} + be16(p, 8) + be16(p, 10);
    for (std::size_t r = 0; r < count; ++r) {
      auto [owner, next] = dns_name(p, at);
      if (n - next < 10) throw InvalidInput("Truncated DNS record");
      const std::uint16_t type = be16(p, next);
      const bool live = be16(p, next + 4) != 0 || be16(p, next + 6) != 0;
      const std::size_t data = next + 10;
      const std::size_t end = data + be16(p, next + 8);
      if (end > n) throw InvalidInput("Truncated DNS data");
      std::string value;
      bool has_value = true;
      if (type == TYPE_A && end - data == 4) {
        value = std::to_string(p[data]) + "." + std::to_string(p[data + 1]) + "." +
                std::to_string(p[data + 2]) + "." + std::to_string(p[data + 3]);
      } else if (type == TYPE_PTR) {
        value = dns_name(p, data).first;
      } else if (type == TYPE_SRV && end - data >= 7) {
        value = std::to_string(be16(p, data + 4)) + " " + dns_name(p, data + 6).first;
      } else if (type == TYPE_TXT) {
        std::size_t strings = 0;
        for (std::size_t t = data; t < end; t += 1 + p[t], ++strings) {
          if (t + 1 + p[t] > end) throw InvalidInput("Truncated TXT record");
        }
        value = std::to_string(strings) + " strings";
      } else {
        has_value = false;
      }
      if (has_value && live) out.push_back(owner + " " + std::to_string(type) + " " + value);
      at = end;
    }
  } catch (const InvalidInput& e) {
    return {std::string("error ") + e.what()};
  }
  return out;
}

std::string describe(const ObservedRecord& r) {
  std::string value;
  if (const auto* quad = std::get_if<std::string>(&r.value)) value = *quad;
  if (const auto* name = std::get_if<DnsName>(&r.value)) value = name->text();
  if (const auto* srv = std::get_if<SrvValue>(&r.value))
    value = std::to_string(srv->port) + " " + srv->target.text();
  if (const auto* strings = std::get_if<std::vector<std::string>>(&r.value)) {
    value = std::to_string(strings->size()) + " strings";
  }
  return r.owner.text() + " " + std::to_string(r.type) + " " + value;
}

}  // namespace
}  // namespace lumivane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumivane;
  const std::span<const std::uint8_t> packet(data, size);
  std::vector<std::string> got;
  std::vector<ObservedRecord> kept;
  try {
    kept = records(packet);
    for (const auto& r : kept) got.push_back(describe(r));
  } catch (const InvalidInput& e) {
    got = {std::string("error ") + e.what()};
  }
  const auto want = plain_walk(packet);
  if (got != want) {
    for (const auto& g : got) std::fprintf(stderr, "reader: %s\n", g.c_str());
    for (const auto& w : want) std::fprintf(stderr, "plain:  %s\n", w.c_str());
  }
  check(got == want, "records and the plain walk disagree");

  // Addresses from these records twice over must be those of one copy: sorted, no repeats.
  std::vector<ObservedRecord> twice = kept;
  twice.insert(twice.end(), kept.begin(), kept.end());
  const auto addresses = dpro_addresses(kept);
  check(dpro_addresses(twice) == addresses, "addresses depend on repeated records");
  for (std::size_t i = 1; i < addresses.size(); ++i)
    check(addresses[i - 1] != addresses[i], "repeated address");
  return 0;
}
