/*
 * Tells whether a TCP port is taken on the all-interfaces IPv4 address by trying to bind a probe
 * socket there.
 */
#include "ui/run/wildcard_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "ui/common/descriptors.hpp"

namespace lumivane {

bool wildcard_port_held(int port) {
  FileDescriptor probe = open_socket(SOCK_STREAM);
  int one = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Other bind failures, such as EACCES on a privileged port, count as not held.
  return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
         errno == EADDRINUSE;
}

}  // namespace lumivane
