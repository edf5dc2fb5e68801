#pragma once
// Who listens on a loopback TCP port, where the platform tells: on Linux the socket tables
// name each listening socket's owner; elsewhere nothing is known.

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace lumivane {

enum class PortHolder {
  this_user,     // every socket that takes connections to 127.0.0.1:port is this user's
  another_user,  // at least one of them belongs to somebody else
  unknown,       // the platform does not tell, or no such socket was listed
};

// Looks the port up in the platform's socket tables.
PortHolder loopback_port_holder(int port);

// The owners of the listening sockets in one socket table (the text of /proc/net/tcp or
// /proc/net/tcp6) that take connections to 127.0.0.1:port: bound to that address, to the
// wildcard address, or to their IPv6 forms. Lines it cannot read are skipped.
std::vector<uid_t> loopback_listener_owners(std::string_view table, int port);

}  // namespace lumivane
