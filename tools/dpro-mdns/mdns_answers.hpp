#pragma once
// What the simulated device says to an mDNS browse query, in each of the ways the tests need.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

enum class AnswerMode {
  single,          // PTR, SRV and A in one datagram
  split,           // PTR, SRV and A in three datagrams
  txt_only,        // PTR and a TXT record carrying the address
  upper_case,      // as single, every name in upper case
  goodbye,         // as single, every TTL 0
  wrong_port,      // as single, the SRV naming port 49281
  several,         // three devices: the device address and hosts 100 and 9 of its /24
  malformed_first  // a cut datagram, then the single answer
};

std::optional<AnswerMode> parse_answer_mode(std::string_view text);
std::string_view answer_mode_name(AnswerMode mode);
// "single|split|..." for usage texts.
std::string answer_mode_names();

// The datagrams that answer one browse query, in sending order.
std::vector<std::vector<std::uint8_t>> answers(AnswerMode mode, const std::string& device_ip);

// A query (response bit clear) with a PTR or ANY question for "_oca._tcp.local".
bool is_browse_query(std::span<const std::uint8_t> datagram);

}  // namespace lumivane
