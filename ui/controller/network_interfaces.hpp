#pragma once
// The host's IPv4 interfaces, read afresh from `ifconfig` at every call.

#include <string>
#include <string_view>
#include <vector>

#include "ui/common/json.hpp"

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

// Runs `ifconfig` through PATH; on failure prints "ERROR running ifconfig: ..." and
// returns an empty list.
std::vector<NetworkInterface> get_mac_interfaces();

// JSON form: [{"name", "ip", "netmask", "mac"}, ...].
Json interfaces_json(const std::vector<NetworkInterface>& list);
Json interfaces();

}  // namespace lumivane
