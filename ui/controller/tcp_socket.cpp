#include "ui/controller/tcp_socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "ui/common/errors.hpp"
#include "ui/common/text.hpp"

namespace lumivane {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

std::string endpoint_text(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(addr.sin_port));
}

}  // namespace

FileDescriptor open_tcp_socket() {
#ifdef SOCK_CLOEXEC
  FileDescriptor sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  FileDescriptor sock(::socket(AF_INET, SOCK_STREAM, 0));
#endif
  if (!sock) throw_os_error(errno);
#ifdef SO_NOSIGPIPE
  int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) throw_os_error(errno);
#endif
  return sock;
}

void set_socket_timeout(int sock, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(std::lround((seconds - static_cast<double>(tv.tv_sec)) * 1e6));
  if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    throw_os_error(errno);
  }
}

sockaddr_in socket_address(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, require_ipv4(ip).c_str(), &addr.sin_addr) != 1) {
    throw InvalidInput(fmt::format("'{}' does not appear to be an IPv4 address", ip));
  }
  return addr;
}

void send_all(int sock, ByteView data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(sock, data.data() + sent, data.size() - sent, SEND_FLAGS);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    sent += static_cast<std::size_t>(n);
  }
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
