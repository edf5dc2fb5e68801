#pragma once
// Sockets tied to the host interface the user chose, and the short TCP reachability probe
// of a device port. Safe to call from many probe threads at once.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ui/controller/dpro_protocol.hpp"
#include "ui/controller/network_interfaces.hpp"

namespace lumivane {

// macOS's IP-level option that ties a socket to an interface index (IP_BOUND_IF).
inline constexpr int IP_BOUND_IF_OPTION = 25;

// Bound on one probe's TCP connect.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{180};

// The operating system's index of the first listed interface that has `local_ip`.
// Successes are cached (16 addresses, least recently used evicted) for the whole process.
// Failure "No network interface has IPv4 address {local_ip}." when none has it;
// NetworkError when the name-to-index lookup fails.
int interface_index(const std::string& local_ip);

// Ties a new, unbound IPv4 socket to the interface of `local_ip`: on macOS with
// IP_BOUND_IF, then everywhere by binding to local_ip with an ephemeral port.
void bind_control_socket(int sock, const std::string& local_ip);

// A platform's steps that tie `sock` to interface `index` and bind it to `local_ip`:
// 0, or the errno of the step that failed.
using InterfaceTie = std::function<int(int sock, int index, const std::string& local_ip)>;

// Ties `sock` through `tie` with the cached index of local_ip. When the tie fails with an
// error that says the index is stale, the address's entry is dropped and looked up once
// more, at most once per address every 5 s; any failure left passes as an os error.
void tie_to_interface(int sock, const std::string& local_ip, const InterfaceTie& tie,
                      std::chrono::steady_clock::time_point now);

// True when remote_ip:port accepts a TCP connection from local_ip within CONNECT_TIMEOUT.
// Nothing is sent; every operating-system error is just false, while the Failure of an
// unknown local address passes through.
bool tcp_probe(const std::string& local_ip, const std::string& remote_ip, int port = DPRO_PORT);

// Where interface_index finds the host's interfaces (get_mac_interfaces unless replaced).
using InterfaceListSource = std::function<std::vector<NetworkInterface>()>;
// An empty source restores get_mac_interfaces. Tests install a fake list with it.
void set_interface_list_source(InterfaceListSource source);
// Where interface_index turns an interface name into its index (if_nametoindex unless
// replaced; an unknown name is a NetworkError). Tests make an adapter move with it.
using InterfaceNameIndex = std::function<int(const std::string& name)>;
// An empty lookup restores the platform's.
void set_interface_name_index(InterfaceNameIndex lookup);
void clear_interface_index_cache();

}  // namespace lumivane
