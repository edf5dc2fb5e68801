#pragma once
// Plain IPv4 TCP socket operations shared by the probe and the device connection. Failures
// of the operating system are thrown as NetworkError (TimeoutError for a time-out).

#include <netinet/in.h>

#include <chrono>
#include <string>

#include "ui/common/fd.hpp"
#include "ui/controller/dpro_protocol.hpp"

namespace lumivane {

// Bounds every blocking read, write and connect of the socket.
void set_socket_timeout(int sock, std::chrono::microseconds timeout);

// InvalidInput when `ip` is not a dotted-quad IPv4 address.
sockaddr_in socket_address(const std::string& ip, int port);

// "address:port" of either end of a connected socket.
std::string local_endpoint(int sock);
std::string peer_endpoint(int sock);

}  // namespace lumivane
