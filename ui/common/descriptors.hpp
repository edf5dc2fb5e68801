#pragma once
// Descriptors made alike on every platform: close-on-exec from the start, so no child
// command inherits them, and sockets whose writes to a vanished peer fail with EPIPE
// instead of raising SIGPIPE.

#include "ui/common/fd.hpp"

namespace lumivane {

enum class Blocking { yes, no };

// A new IPv4 socket of `type` (SOCK_STREAM, SOCK_DGRAM). NetworkError on failure.
FileDescriptor open_socket(int type, Blocking blocking = Blocking::yes);

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// Both ends close-on-exec. NetworkError on failure.
Pipe open_pipe(Blocking blocking = Blocking::yes);

// The next pending connection of `listener` as a blocking, close-on-exec socket that never
// raises SIGPIPE. Empty (with errno set) when none is pending or accept fails.
FileDescriptor accept_connection(int listener);

// Switches O_NONBLOCK. NetworkError on failure.
void set_blocking(int fd, Blocking blocking);

// Flags for every send(): MSG_NOSIGNAL where it exists (elsewhere the socket carries
// SO_NOSIGPIPE).
int send_flags();

}  // namespace lumivane
