#include "ui/common/descriptors.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

// Platforms without the atomic flags (macOS) set them right after creation; the spawn of
// child commands closes every descriptor it does not name there, which covers the gap.
[[maybe_unused]] void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) throw_os_error(errno);
}

void set_no_sigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) throw_os_error(errno);
#endif
}

}  // namespace

FileDescriptor open_socket(int type, Blocking blocking) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  FileDescriptor sock(::socket(AF_INET, type | SOCK_CLOEXEC | (blocking == Blocking::no ? SOCK_NONBLOCK : 0), 0));
  if (!sock) throw_os_error(errno);
#else
  FileDescriptor sock(::socket(AF_INET, type, 0));
  if (!sock) throw_os_error(errno);
  set_close_on_exec(sock.get());
  if (blocking == Blocking::no) set_blocking(sock.get(), blocking);
#endif
  set_no_sigpipe(sock.get());
  return sock;
}

Pipe open_pipe(Blocking blocking) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC | (blocking == Blocking::no ? O_NONBLOCK : 0)) != 0) throw_os_error(errno);
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
#else
  if (::pipe(fds) != 0) throw_os_error(errno);
  Pipe pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
  for (int fd : fds) {
    set_close_on_exec(fd);
    if (blocking == Blocking::no) set_blocking(fd, blocking);
  }
  return pipe;
#endif
}

FileDescriptor accept_connection(int listener) {
#if defined(__linux__)
  // Linux hands out accepted sockets blocking, whatever the listener's mode.
  return FileDescriptor(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#else
  FileDescriptor client(::accept(listener, nullptr, nullptr));
  if (!client) return client;
  // BSD sockets inherit the listener's O_NONBLOCK; a failure here leaves the socket unusable.
  try {
    set_close_on_exec(client.get());
    set_blocking(client.get(), Blocking::yes);
    set_no_sigpipe(client.get());
  } catch (const NetworkError&) {
    return FileDescriptor();
  }
  return client;
#endif
}

void set_blocking(int fd, Blocking blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw_os_error(errno);
  const int wanted = blocking == Blocking::yes ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) throw_os_error(errno);
}

int send_flags() {
#ifdef MSG_NOSIGNAL
  return MSG_NOSIGNAL;
#else
  return 0;
#endif
}

}  // namespace lumivane
