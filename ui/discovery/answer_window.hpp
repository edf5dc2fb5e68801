#pragma once
// The records of one mDNS listening window that can lead to a device address: each kept
// once, and no more than MAX_WINDOW_RECORDS of them, so that however many answers arrive
// the window holds a bounded amount.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "ui/discovery/mdns_reader.hpp"

namespace lumivane {

inline constexpr std::size_t MAX_WINDOW_RECORDS = 1024;

class AnswerWindow {
 public:
  // Keeps the records of one datagram that can name a device and are new, while room is left;
  // a TXT record keeps only its device address strings.
  void add(std::vector<ObservedRecord> observed);

  std::size_t size() const noexcept { return kept_.size(); }

  // dpro_addresses of the records kept: those of every record added while there was room.
  std::vector<std::string> addresses() const;

 private:
  std::set<ObservedRecord> kept_;
};

}  // namespace lumivane
