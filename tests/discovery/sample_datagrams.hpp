#pragma once
// mDNS datagrams shared by the reader's tests and benchmarks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::testing {

inline constexpr std::string_view INSTANCE = "na2-dpro-0a1b2c._oca._tcp.local";
inline constexpr std::string_view HOST = "dpro-0a1b2c.local";

// The answer a device sends to the browse query: PTR, TXT, SRV and A with name compression,
// about 300 bytes, naming `device_ip` in its A record and its TXT address string.
std::vector<std::uint8_t> typical_answer(const std::string& device_ip = "169.254.217.249");

// 65,535 bytes of questions that each lead through a chain of 8,000 one-byte labels.
std::vector<std::uint8_t> worst_case_questions();

// 65,535 bytes of PTR records whose owner and target names each enter a chain of 8,000
// one-byte labels at a different point.
std::vector<std::uint8_t> worst_case_records();

// The address that long_name_answer names.
inline constexpr const char* LONG_NAME_DEVICE_IP = "169.254.50.50";

// A whole device route (PTR, SRV, A) to LONG_NAME_DEVICE_IP through an instance name of
// `labels` one-byte labels, then A records of that name filling a whole UDP datagram (65,507 bytes).
std::vector<std::uint8_t> long_name_answer(std::size_t labels = 16000);

// A whole UDP datagram of A records whose owners are all different names of exactly 255 bytes, the
// longest DNS allows; `serial` makes the names differ from those of other serials.
std::vector<std::uint8_t> names_at_the_limit(std::uint32_t serial);

}  // namespace lumivane::testing
