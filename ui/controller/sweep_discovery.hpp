#pragma once
// The console's discovery of a DPRO by TCP probes alone: the quick candidate, the /24
// network of the chosen interface and, when the user agrees, the IPv4 link-local range.
// Progress goes to standard output; the link-local question is read from `input`.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "ui/common/ipv4_address.hpp"
#include "ui/controller/console_input.hpp"
#include "ui/controller/probe_pool.hpp"

namespace lumivane {

// Probe threads of a sweep (a /24 sweep starts fewer when it has fewer addresses).
inline constexpr int DISCOVERY_WORKERS = 64;
inline constexpr const char* QUICK_CANDIDATE = "169.254.217.249";
// The link-local range is queued a slice at a time, never held whole.
inline constexpr std::size_t LINK_LOCAL_QUEUE_SIZE = 4096;
// How long a link-local worker waits for a job before it looks at the signals again.
inline constexpr std::chrono::milliseconds LINK_LOCAL_JOB_WAIT{500};
// 169.254.1.1 to 169.254.254.254 without third or last numbers 0 and 255.
inline constexpr std::size_t LINK_LOCAL_ADDRESS_COUNT = 254 * 254;

// The /24 network that holds local_ip, or none when local_ip is not an IPv4 address.
std::vector<Ipv4Network> candidate_networks(const std::string& local_ip);

// The link-local address at `index` (0 to LINK_LOCAL_ADDRESS_COUNT - 1), in sweep order.
std::string link_local_address(std::size_t index);

// The addresses of `network` (local_ip left out) that answered, in the order of finding.
std::vector<std::string> scan_network(const std::string& local_ip, const Ipv4Network& network,
                                      const Prober& probe = probe_device_port);

// The link-local addresses that answered, in the order of finding. Ctrl+C ends only this
// sweep: it returns what was found until then.
std::vector<std::string> scan_link_local(const std::string& local_ip,
                                         const Prober& probe = probe_device_port);

// Quick candidate, /24 sweep, and the link-local sweep if both found nothing and the user
// agrees. Fails with EndOfInput when the question meets the end of input, and with the
// quick probe's own error.
std::vector<std::string> discover_dpro(const std::string& local_ip, LineSource& input,
                                       const Prober& probe = probe_device_port);

}  // namespace lumivane
