#pragma once
// mDNS datagrams shared by the reader's tests and benchmarks.

#include <cstdint>
#include <string_view>
#include <vector>

namespace lumivane::testing {

inline constexpr std::string_view INSTANCE = "na2-dpro-0a1b2c._oca._tcp.local";
inline constexpr std::string_view HOST = "dpro-0a1b2c.local";

// The answer a device sends to the browse query: PTR, TXT, SRV and A with name compression,
// about 300 bytes.
std::vector<std::uint8_t> typical_answer();

// 65,535 bytes of questions that each lead through a chain of 8,000 one-byte labels.
std::vector<std::uint8_t> worst_case_questions();

// 65,535 bytes of PTR records whose owner and target names each enter a chain of 8,000
// one-byte labels at a different point.
std::vector<std::uint8_t> worst_case_records();

}  // namespace lumivane::testing
