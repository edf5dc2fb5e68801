#pragma once
// Addresses that an mDNS answer can name but no device on the chosen network can have: the
// host's own IPv4 addresses, and the broadcast address of the chosen network.

#include <optional>
#include <vector>

#include "ui/common/ipv4_address.hpp"

namespace lumivane {

struct HostAddresses {
  std::vector<Ipv4Address> own;
  std::optional<Ipv4Address> broadcast;

  bool contains(Ipv4Address address) const;
};

// Every IPv4 address of the host's interfaces, and the broadcast address of the network of
// the interface that has `local`. NetworkError when the system cannot list them.
HostAddresses host_addresses(Ipv4Address local);

// The broadcast address of the network of `address` under `netmask`; none for a network of
// one or two addresses (/31, /32), which has none.
std::optional<Ipv4Address> broadcast_address(Ipv4Address address, Ipv4Address netmask);

}  // namespace lumivane
