#pragma once
// Probing many addresses for the device port at once: the one probe that every sweep runs,
// and the threads that run it over a list of addresses.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ui/controller/dpro_protocol.hpp"
#include "ui/controller/interface_socket.hpp"

namespace lumivane {

// Whether remote_ip answers on the device port from the interface of local_ip. Called
// from many threads at once.
using Prober = std::function<bool(const std::string& local_ip, const std::string& remote_ip)>;

inline bool probe_device_port(const std::string& local_ip, const std::string& remote_ip) {
  return tcp_probe(local_ip, remote_ip, DPRO_PORT);
}

// Runs `probe` on each of `addresses` in their order, at most `workers` at a time, on
// threads of this call that are all joined before it returns. `answered(index)` runs on the
// probing thread as soon as a probe is true. The first error of a probe stops the probes
// not yet started and passes on once those under way have finished; a thread that cannot
// be started is a NetworkError.
void probe_addresses(const std::vector<std::string>& addresses, std::size_t workers,
                     const std::function<bool(const std::string&)>& probe,
                     const std::function<void(std::size_t)>& answered);

}  // namespace lumivane
