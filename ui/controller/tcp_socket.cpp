/*
 * Wraps the IPv4 socket calls and turns a failed setsockopt, getsockname or getpeername into an
 * exception made from errno. Addresses enter as dotted text with a host-order port and leave as
 * "address:port", with the byte order converted on the way in and out.
 */
#include "ui/controller/tcp_socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <fmt/format.h>

#include "ui/common/errors.hpp"
#include "ui/common/ipv4_address.hpp"

namespace lumivane {

namespace {

std::string endpoint_text(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(addr.sin_port));
}

}  // namespace

void set_socket_timeout(int sock, std::chrono::microseconds timeout) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(whole.count());
  // Only the part below a second belongs in tv_usec: 1500 ms becomes 1 s and 500000 µs. A timeout
  // of zero makes these options wait without limit.
  tv.tv_usec = static_cast<suseconds_t>((timeout - whole).count());
  if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    throw_os_error(errno);
  }
}

sockaddr_in socket_address(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The temporaries live until the end of this full expression, so the c_str() pointer stays valid
  // for the call.
  if (::inet_pton(AF_INET, Ipv4Address::require(ip).text().c_str(), &addr.sin_addr) != 1) {
    throw InvalidInput(fmt::format("'{}' does not appear to be an IPv4 address", ip));
  }
  return addr;
}

std::string local_endpoint(int sock) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_os_error(errno);
  return endpoint_text(addr);
}

std::string peer_endpoint(int sock) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_os_error(errno);
  return endpoint_text(addr);
}

}  // namespace lumivane
