/*
 * Collects the IPv4 addresses of this host's interfaces and the broadcast address of the network
 * that `local` is on, so that a caller can tell them from addresses of other machines.
 * host_addresses walks the system's interface list once, and the result is a snapshot that does
 * not follow later changes.
 */
#include "ui/discovery/host_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

// As the deleter of a unique_ptr this frees the list even when adding an address throws.
struct FreeInterfaceList {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

// An interface entry may have no address or one of another family; both give nothing and are
// passed over.
std::optional<Ipv4Address> ipv4_of(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return std::nullopt;
  sockaddr_in in{};
  std::memcpy(&in, address, sizeof in);
  return Ipv4Address(ntohl(in.sin_addr.s_addr));
}

std::optional<Ipv4Address> netmask_of(const sockaddr* mask) {
  if (mask == nullptr) return std::nullopt;
  sockaddr_in in{};
#ifdef __APPLE__
  // BSD cuts a netmask's address after its last non-zero byte and may leave the family unset.
  std::memcpy(&in, mask, std::min<std::size_t>(mask->sa_len, sizeof in));
#else
  if (mask->sa_family != AF_INET) return std::nullopt;
  std::memcpy(&in, mask, sizeof in);
#endif
  return Ipv4Address(ntohl(in.sin_addr.s_addr));
}

}  // namespace

bool HostAddresses::contains(Ipv4Address address) const {
  // Without a known broadcast address the first comparison is false for every address.
  return address == broadcast || std::find(own.begin(), own.end(), address) != own.end();
}

HostAddresses host_addresses(Ipv4Address local) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) throw_os_error(errno);
  const std::unique_ptr<ifaddrs, FreeInterfaceList> list(raw);
  HostAddresses out;
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    const auto address = ipv4_of(entry->ifa_addr);
    if (!address) continue;
    // Addresses of all interfaces count as the host's own, but only the entry for `local` can
    // supply the broadcast address.
    out.own.push_back(*address);
    if (*address == local && !out.broadcast) {
      if (const auto netmask = netmask_of(entry->ifa_netmask))
        out.broadcast = broadcast_address(local, *netmask);
    }
  }
  return out;
}

std::optional<Ipv4Address> broadcast_address(Ipv4Address address, Ipv4Address netmask) {
  const std::uint32_t host_bits = ~netmask.value();
  if (host_bits <= 1) return std::nullopt;
  return Ipv4Address(address.value() | host_bits);
}

}  // namespace lumivane
