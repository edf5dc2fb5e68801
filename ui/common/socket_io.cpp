/*
 * Puts time limits on descriptor reads, sends and connects by waiting in poll() before or between
 * the system calls. Each loop works out the time left from a fixed deadline on every round, so
 * interruptions never lengthen the total wait. Reads and connects return their errors as values,
 * while the send loop throws them.
 */
#include "ui/common/socket_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {

int millis_until(SteadyTime deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounding up turns 0.2 ms into 1, so 0 can only mean that the deadline has passed.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

ReadResult read_some(int fd, void* buffer, std::size_t size, SteadyTime deadline, int wake_fd) {
  const auto failed = [](int error) { return ReadResult{0, std::error_code(error, std::system_category()), false}; };
  for (;;) {
    // A negative time makes poll() wait without limit; NO_DEADLINE must not reach millis_until,
    // whose int could not hold the result.
    int ms = -1;
    if (deadline != NO_DEADLINE) {
      ms = millis_until(deadline);
      if (ms == 0) return failed(ETIMEDOUT);
    }
    pollfd waits[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Without a wake descriptor only the first entry is polled, and the second keeps its zero
    // revents for the test below.
    const int ready = ::poll(waits, wake_fd >= 0 ? 2 : 1, ms);
    if (ready < 0 && errno != EINTR) return failed(errno);
    if (ready <= 0) continue;
    // The wake-up wins when both are ready; unread bytes stay in the descriptor for a later call.
    if (waits[1].revents & POLLIN) return ReadResult{0, {}, true};
    if (waits[0].revents == 0) continue;
    // A hang-up or error state also leads here, so that read() itself reports the end of the
    // stream or the errno.
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return ReadResult{static_cast<std::size_t>(n), {}, false};
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
  }
}

int wait_for(int fd, short events, SteadyTime deadline) {
  for (;;) {
    const int ms = millis_until(deadline);
    if (ms == 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, ms);
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

void send_all(int fd, const void* data, std::size_t size, SteadyTime deadline) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, bytes + sent, size - sent, send_flags());
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_os_error(errno);
    // The deadline counts only when there is no room: sends that make progress are not cut off by
    // it.
    if (const int error = wait_for(fd, POLLOUT, deadline); error != 0) throw_os_error(error);
  }
}

int connect_within(int fd, const sockaddr_in& remote, std::chrono::steady_clock::duration timeout) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    // EINTR leaves the handshake going on in the kernel, just as EINPROGRESS does.
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      error = wait_for(fd, POLLOUT, deadline);
      // Being writable only says that the attempt is over. SO_ERROR then overwrites `error` with
      // the outcome, 0 for a connection.
      socklen_t length = sizeof error;
      if (error == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
  }
  // The old mode comes back after a failed connect too, and a failure to restore it never hides
  // the connect error.
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace lumivane
