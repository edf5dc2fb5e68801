#pragma once
// Datagrams read together with the interface each one came in on, so that a socket bound to
// every address can still tell the chosen network's answers from datagrams sent to another
// interface's address or to loopback.

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumivane {

// Asks the system to report every datagram's arrival interface. NetworkError on failure.
void report_arrival_interface(int fd);

enum class ReceiveStatus { datagram, timed_out, interrupted };

struct ReceivedDatagram {
  ReceiveStatus status = ReceiveStatus::timed_out;
  std::size_t size = 0;
  unsigned interface = 0;  // 0 where the system did not say
};

// One datagram into `buffer`, with its arrival interface when report_arrival_interface was
// set. NetworkError on any failure but the receive time-out and a signal.
ReceivedDatagram receive_datagram(int fd, std::span<std::uint8_t> buffer);

}  // namespace lumivane
