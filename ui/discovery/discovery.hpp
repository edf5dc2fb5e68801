#pragma once
// Finds device addresses reachable through one host interface: an mDNS browse first, then
// the host's neighbour table, then a probe sweep of the interface's /24 network.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

inline constexpr std::string_view MDNS_GROUP = "224.0.0.251";
inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr std::chrono::duration<double> MDNS_WINDOW{1.4};
// The last receive wait of the window is never shorter than this.
inline constexpr std::chrono::duration<double> MDNS_MIN_WAIT{0.01};
inline constexpr std::size_t MDNS_BUFFER_SIZE = 65535;
inline constexpr unsigned char MDNS_MULTICAST_TTL = 255;
inline constexpr std::chrono::milliseconds NEIGHBOR_TABLE_LIMIT{4000};
inline constexpr std::size_t PROBE_WORKERS = 32;
// The candidate list keeps the first of its ascending addresses, however many answered.
inline constexpr std::size_t MAX_CANDIDATES = 64;

// The one browse query: a PTR question for "_oca._tcp.local", no compression.
extern const std::array<std::uint8_t, 33> MDNS_QUERY;

// The host command that prints the neighbour table.
const std::vector<std::string>& neighbor_command();

// The addresses that the mDNS answers of one window name, without the host's own addresses
// and the chosen network's broadcast address. Only datagrams that arrived on the interface
// `interface_name` count. NetworkError when a socket operation fails or the interface is
// unknown; the socket is closed on every path.
std::vector<std::string> bonjour_candidates(const std::string& local_ip, const std::string& interface_name,
                                            std::chrono::duration<double> duration = MDNS_WINDOW);

// The addresses that a neighbour table text lists on `interface_name`, once each, in
// ascending numeric order. Pure.
std::vector<std::string> neighbor_candidates(std::string_view text, std::string_view interface_name);

// The standard output of `command`, which must end within NEIGHBOR_TABLE_LIMIT: NetworkError
// when it cannot start, Failure when it ran out of time.
std::string read_neighbor_table(const std::vector<std::string>& command = neighbor_command());

// The 254 host addresses of local_ip's /24, ascending, without local_ip and `skip`.
std::vector<std::string> sweep_addresses(const std::string& local_ip, const std::vector<std::string>& skip);

// Those of `addresses` for which `reachable` is true, in input order, with at most
// PROBE_WORKERS calls at a time on threads of this call. An error of one call stops the calls
// not yet started and passes on once those under way have finished.
std::vector<std::string> probe_each(const std::vector<std::string>& addresses,
                                    const std::function<bool(const std::string&)>& reachable);

// Those of `addresses` that accept a TCP connection on the device port through local_ip's
// interface (tcp_probe), as probe_each runs them.
std::vector<std::string> probe(const std::string& local_ip, const std::vector<std::string>& addresses);

// The candidates of the first source that yields any: mDNS, the neighbour table, the sweep;
// at most MAX_CANDIDATES of them.
// `table_command` replaces the neighbour table command in tests.
std::vector<std::string> discover(const std::string& local_ip, const std::string& interface_name,
                                  const std::vector<std::string>& table_command = neighbor_command());

}  // namespace lumivane
