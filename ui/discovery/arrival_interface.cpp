/*
 * Reads one datagram at a time together with the index of the interface it arrived on. The option
 * set by report_arrival_interface makes the system attach that index to a datagram as a control
 * message, so it has to be set before the datagrams of interest come in. receive_datagram then
 * takes payload and control data in one recvmsg call and picks the index out, with 0 standing for
 * unknown.
 */
#include "ui/discovery/arrival_interface.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#ifdef __APPLE__
#include <net/if_dl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

// Room for the one control message asked for, whatever its platform's size.
constexpr std::size_t CONTROL_SIZE = 256;

unsigned arrival_interface(const msghdr& message) {
  // Control data that was cut short may lack the index, so the arrival counts as unknown. No real
  // interface has index 0.
  if ((message.msg_flags & MSG_CTRUNC) != 0) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != IPPROTO_IP) continue;
#if defined(__linux__)
    if (c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info{};
      // Copied out because the payload in the control buffer need not be aligned for the
      // structure.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return static_cast<unsigned>(info.ipi_ifindex);
    }
#elif defined(IP_RECVIF)
    if (c->cmsg_type == IP_RECVIF) {
      sockaddr_dl link{};
      // The link address can be shorter than sockaddr_dl, so only the bytes present are copied,
      // and the index is used only when they reach past its end.
      const auto have = static_cast<std::size_t>(c->cmsg_len) - static_cast<std::size_t>(CMSG_LEN(0));
      std::memcpy(&link, CMSG_DATA(c), std::min(sizeof link, have));
      if (have >= offsetof(sockaddr_dl, sdl_index) + sizeof link.sdl_index) return link.sdl_index;
    }
#endif
  }
  return 0;
}

}  // namespace

void report_arrival_interface(int fd) {
  const int on = 1;
#if defined(__linux__)
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) throw_os_error(errno);
#elif defined(IP_RECVIF)
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVIF, &on, sizeof on) != 0) throw_os_error(errno);
#else
  // No way to ask here: every datagram reports interface 0 and counts as foreign.
  (void)fd;
  (void)on;
#endif
}

ReceivedDatagram receive_datagram(int fd, std::span<std::uint8_t> buffer) {
  iovec data{buffer.data(), buffer.size()};
  // The CMSG macros read headers in place, so the buffer needs the alignment of cmsghdr.
  alignas(cmsghdr) unsigned char control[CONTROL_SIZE];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd, &message, 0);
  if (got < 0) {
    if (errno == EINTR) return {ReceiveStatus::interrupted};
    // A receive time-out set on the socket ends this way; it is an ordinary outcome for the
    // caller, not an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReceiveStatus::timed_out};
    throw_os_error(errno);
  }
  return {ReceiveStatus::datagram, static_cast<std::size_t>(got), arrival_interface(message)};
}

}  // namespace lumivane
