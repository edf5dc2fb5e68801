/*
 * Sends datagrams over UDP multicast from a background thread. The constructor ties the socket to
 * one interface and starts the thread, which cycles through the list and counts successful sends;
 * the destructor sets the stop flag and joins. Only the two atomics change while both threads run.
 */
#include "tests/discovery/datagram_flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ui/common/descriptors.hpp"

namespace lumivane::testing {

DatagramFlood::DatagramFlood(std::vector<std::vector<std::uint8_t>> datagrams,
                             const std::string& interface_ip)
    : fd_(open_socket(SOCK_DGRAM)), datagrams_(std::move(datagrams)) {
  in_addr out{};
  inet_pton(AF_INET, interface_ip.c_str(), &out);
  setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  // Turns off local loopback of the datagrams, so that listeners on this host get them over the
  // link alone.
  const unsigned char no = 0;
  setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &no, sizeof no);
  thread_ = std::thread([this] {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    // Needs at least one datagram, as the index wraps modulo their number: with three it runs 0,
    // 1, 2, 0.
    for (std::size_t i = 0; !stop_; i = (i + 1) % datagrams_.size()) {
      const auto& d = datagrams_[i];
      if (::sendto(fd_.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                   sizeof group) > 0) {
        ++sent_;
      }
    }
  });
}

DatagramFlood::~DatagramFlood() {
  stop_ = true;
  thread_.join();
}

}  // namespace lumivane::testing
