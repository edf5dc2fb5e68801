/*
 * Runs the network side of the simulated device's mDNS answers on one UDP socket. The constructor
 * binds it and joins the multicast group; serve() then reads datagrams, passes over those
 * is_browse_query() refuses, and sends what answers() builds to the group. stop() just sets a
 * flag, which the loop looks at between reads.
 */
#include "tools/dpro-mdns/mdns_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/socket_io.hpp"
#include "ui/discovery/discovery.hpp"

namespace lumivane {
namespace {

// How long one wait for a query lasts before the stop request is looked at again.
constexpr auto STOP_CHECK = std::chrono::milliseconds(100);

in_addr address_of(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw InvalidInput("not an IPv4 address: " + text);
  return a;
}

template <typename T>
void set_option(int fd, int level, int name, const T& value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) throw_os_error(errno);
}

}  // namespace

MdnsResponder::MdnsResponder(const std::string& interface_ip, std::string device_ip, AnswerMode mode)
    : sock_(open_socket(SOCK_DGRAM)), device_ip_(std::move(device_ip)), mode_(mode) {
  const int fd = sock_.get();
  // Both options must be set before bind(), so that port 5353 can be shared with another mDNS
  // service on this machine.
  set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_option(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(MDNS_PORT);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) throw_os_error(errno);
  const in_addr local = address_of(interface_ip);
  set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, ip_mreq{address_of(std::string(MDNS_GROUP)), local});
  // mDNS packets are sent with an IP TTL of 255.
  set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(255));
  // Joining the group governs reception; without this option the system would pick the interface
  // for sending.
  set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, local);
}

void MdnsResponder::serve(const std::function<void(const std::string&)>& log) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(MDNS_PORT);
  group.sin_addr = address_of(std::string(MDNS_GROUP));
  std::vector<std::uint8_t> buffer(MDNS_BUFFER_SIZE);
  while (!stopping_) {
    const ReadResult got =
        read_some(sock_.get(), buffer.data(), buffer.size(), std::chrono::steady_clock::now() + STOP_CHECK);
    // A quiet network brings the loop back here about every 100 ms, which bounds how long a stop
    // request waits.
    if (got.timed_out()) continue;
    if (got.error) throw_os_error(got.error.value());
    if (!is_browse_query(std::span<const std::uint8_t>(buffer.data(), got.count))) continue;
    const auto datagrams = answers(mode_, device_ip_);
    for (const auto& d : datagrams) {
      // A failed send ends serve() with an exception, leaving the remaining datagrams unsent.
      if (::sendto(sock_.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                   sizeof group) < 0) {
        throw_os_error(errno);
      }
    }
    if (log) {
      log("dpro-mdns: answered a browse query with " + std::to_string(datagrams.size()) + " datagram(s)");
    }
  }
}

}  // namespace lumivane
