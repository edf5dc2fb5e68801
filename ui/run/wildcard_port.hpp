#pragma once
// Whether another socket holds a TCP port on every address of this machine. macOS lets a
// loopback bind with SO_REUSEADDR share such a port and quietly take its loopback traffic,
// where Linux refuses the bind; asking first makes both say the port is taken.

namespace lumivane {

// True when binding the wildcard address at `port` (with SO_REUSEADDR, as the server binds,
// so that connections of ours waiting in TIME_WAIT do not count) fails with EADDRINUSE.
// The socket never listens and is closed at once: no traffic reaches it. Any other outcome
// (a port that cannot be bound for another reason) is false: the real bind will tell.
bool wildcard_port_held(int port);

}  // namespace lumivane
