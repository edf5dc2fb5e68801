#pragma once
// The host's IPv4 interfaces, read afresh from `ifconfig` at every call.

#include <string>
#include <string_view>
#include <vector>

#include "ui/common/json.hpp"
#include "ui/common/line_sink.hpp"

namespace lumivane {

struct NetworkInterface {
  std::string name;
  std::string ip;
  std::string netmask;  // exactly as printed (hex on macOS, dotted elsewhere), may be empty
  std::string mac;      // may be empty

  bool operator==(const NetworkInterface&) const = default;
};

// The records described by ifconfig's text output, in order, without 127.0.0.1 and with
// each (name, ip) pair once.
std::vector<NetworkInterface> parse_ifconfig(std::string_view text);

// What every caller reports when `ifconfig` has not ended within its 4 s limit.
inline constexpr const char* INTERFACE_LIST_TIMEOUT =
    "Listing the network interfaces took longer than 4 seconds. Try again.";

// Runs `ifconfig` through PATH; on failure reports "ERROR running ifconfig: ..." to `report`
// and returns an empty list. A command still running after 4 s is killed, and the call
// fails with CommandTimeout(INTERFACE_LIST_TIMEOUT) after the same line.
std::vector<NetworkInterface> get_mac_interfaces(const LineSink& report);

// JSON form: [{"name", "ip", "netmask", "mac"}, ...].
Json interfaces_json(const std::vector<NetworkInterface>& list);
Json interfaces(const LineSink& report);

}  // namespace lumivane
