#pragma once
// A simulated device's mDNS side: listens on 224.0.0.251:5353 through one interface and
// answers every browse query for "_oca._tcp.local" to the group, as its mode says.

#include <atomic>
#include <functional>
#include <string>

#include "tools/dpro-mdns/mdns_answers.hpp"
#include "ui/common/fd.hpp"

namespace lumivane {

class MdnsResponder {
 public:
  // Joins the group on the interface that has `interface_ip`; NetworkError on failure.
  MdnsResponder(const std::string& interface_ip, std::string device_ip, AnswerMode mode);

  // Answers queries until stop() is called (from any thread or a signal handler).
  void serve(const std::function<void(const std::string&)>& log = {});
  void stop() noexcept { stopping_ = true; }

 private:
  FileDescriptor sock_;
  std::string device_ip_;
  AnswerMode mode_;
  std::atomic<bool> stopping_{false};
};

}  // namespace lumivane
