#pragma once
// The private test network that scripts/with-test-network makes: a veth pair whose dpro0
// end is the host's interface and whose dpro1 end is where the device listens.

namespace lumivane::testing {

inline constexpr const char* HOST_IP = "169.254.105.31";
inline constexpr const char* HOST_INTERFACE = "dpro0";
inline constexpr const char* DEVICE_IP = "169.254.217.249";
inline constexpr const char* DEVICE_INTERFACE = "dpro1";

// The page's connect request from the host's side to the device's.
inline constexpr const char* CONNECT_BODY = R"({"local_ip": "169.254.105.31", "device_ip": "169.254.217.249"})";

}  // namespace lumivane::testing
