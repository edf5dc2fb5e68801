#pragma once
// The one send loop and the one bounded TCP connect that every socket of the system uses.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>

namespace lumivane {

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits until `fd` reports one of `events` (poll flags). Returns 0 then, ETIMEDOUT once
// `deadline` has passed, or poll's errno; a signal does not end the wait.
int wait_for(int fd, short events, SteadyTime deadline);

// Writes all `size` bytes. A non-blocking socket (or a blocking one whose send time-out
// ran out) waits for room until `deadline`. Fails with NetworkError, TimeoutError once the
// deadline has passed; a peer that has gone fails the write, never the process.
void send_all(int fd, const void* data, std::size_t size, SteadyTime deadline);

// Connects `fd` to `remote` within `timeout`, whatever the platform does with a socket
// time-out: a non-blocking connect, a wait for it up to the bound (continued with the time
// left after a signal), the outcome from SO_ERROR. The socket's blocking mode is left as
// it was. Returns 0 or the errno value of the failure, ETIMEDOUT when the bound ran out.
int connect_within(int fd, const sockaddr_in& remote, std::chrono::steady_clock::duration timeout);

}  // namespace lumivane
