#pragma once
// Sends datagrams to the mDNS group out of one interface of the private test network, back
// to back, from a thread of its own, until the object ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ui/common/fd.hpp"

namespace lumivane::testing {

class DatagramFlood {
 public:
  // Sends `datagrams` in turn, over and over, out of the interface that has `interface_ip`.
  DatagramFlood(std::vector<std::vector<std::uint8_t>> datagrams, const std::string& interface_ip);
  ~DatagramFlood();
  DatagramFlood(const DatagramFlood&) = delete;
  DatagramFlood& operator=(const DatagramFlood&) = delete;

  std::size_t sent() const noexcept { return sent_; }

 private:
  FileDescriptor fd_;
  std::vector<std::vector<std::uint8_t>> datagrams_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

}  // namespace lumivane::testing
