#pragma once
// The one read with a deadline, the one send loop and the one bounded TCP connect that every
// descriptor of the system uses.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <system_error>

namespace lumivane {

using SteadyTime = std::chrono::steady_clock::time_point;

// A deadline that never comes: the wait lasts until bytes, the end of the stream or an error.
inline constexpr SteadyTime NO_DEADLINE = SteadyTime::max();

// What one read_some came to.
struct ReadResult {
  std::size_t count = 0;  // bytes read; none without an error is the end of the stream
  // std::errc::timed_out when the deadline came first, else the errno of the wait or the read.
  std::error_code error;
  bool woken = false;  // the wake descriptor became readable first; nothing was read

  bool end_of_stream() const noexcept { return count == 0 && !error && !woken; }
  bool timed_out() const noexcept { return error == std::errc::timed_out; }
};

// Milliseconds for poll() to wait for `deadline`, rounded up so that a wait never ends just
// before it; 0 once it has passed. The deadline must be a real one, not NO_DEADLINE.
int millis_until(SteadyTime deadline);

// Reads up to `size` bytes from `fd` as soon as there are any, waiting until `deadline` at
// most; a deadline already passed reads nothing. Signals, spurious wake-ups and EAGAIN do not
// end the wait. With `wake_fd`, the wait also ends once that descriptor is readable.
ReadResult read_some(int fd, void* buffer, std::size_t size, SteadyTime deadline, int wake_fd = -1);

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
