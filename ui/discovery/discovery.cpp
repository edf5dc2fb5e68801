/*
 * Looks for devices in stages of rising cost and stops at the first that yields addresses. The
 * mDNS stage sends one query and collects answers until its window closes; its addresses are
 * returned without a probe. The neighbour table and the /24 sweep only suggest addresses, so
 * theirs must first accept a connection. A NetworkError in the mDNS stage just moves the search
 * on, while errors of the later stages reach the caller.
 */
#include "ui/discovery/discovery.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "ui/common/command_runner.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/ipv4_address.hpp"
#include "ui/common/text.hpp"
#include "ui/controller/interface_socket.hpp"
#include "ui/controller/probe_pool.hpp"
#include "ui/discovery/answer_window.hpp"
#include "ui/discovery/arrival_interface.hpp"
#include "ui/discovery/host_addresses.hpp"
#include "ui/discovery/mdns_reader.hpp"

namespace lumivane {

namespace {

// Writes the service name as DNS labels, each led by its length. For "_oca._tcp.local" that is 4
// _oca 4 _tcp 5 local, 16 bytes; with the 12-byte header, the closing zero and 4 bytes of type and
// class it fills the 33 exactly. A different service name needs a different array size.
constexpr std::array<std::uint8_t, 33> build_query() {
  std::array<std::uint8_t, 33> q{};
  q[5] = 1;  // one question; identifier, flags and the other counts stay 0
  std::size_t at = 12;
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= SERVICE.size(); ++i) {
    // The end of the name closes the last label just as a dot closes the others.
    if (i == SERVICE.size() || SERVICE[i] == '.') {
      q[at++] = static_cast<std::uint8_t>(i - label_start);
      for (std::size_t k = label_start; k < i; ++k) q[at++] = static_cast<std::uint8_t>(SERVICE[k]);
      label_start = i + 1;
    }
  }
  // This zero is the empty root label that ends the name; the next one is the high byte of the
  // type.
  q[at++] = 0;
  q[at++] = 0;
  q[at++] = 12;  // PTR
  q[at++] = 0;
  q[at++] = 1;  // IN, unicast-response bit clear
  return q;
}

// Text that is no address becomes a NetworkError, which discover treats like any other failed
// browse.
in_addr ipv4_address(std::string_view text) {
  const std::optional<Ipv4Address> address = Ipv4Address::parse(text);
  if (!address) throw NetworkError(os_message(EINVAL));
  return in_addr{htonl(address->value())};
}

// The option's size is taken from T, so the argument's type must be the one the option expects: a
// plain 1 goes as an int, MDNS_MULTICAST_TTL as a single byte.
template <typename T>
void set_option(int fd, int level, int name, const T& value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) throw_os_error(errno);
}

// Splits into whole seconds and the microseconds left over: 1.4 s becomes 1 and 400000. A duration
// under one microsecond would become zero, which SO_RCVTIMEO takes as no time-out at all.
timeval to_timeval(std::chrono::duration<double> d) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Where a parenthesised "d.d.d.d" starting at `open` ends (the index of ')'), if it is one.
std::optional<std::size_t> quad_in_parentheses(std::string_view line, std::size_t open) {
  std::size_t at = open + 1;
  for (int run = 0; run < 4; ++run) {
    const std::size_t start = at;
    while (at < line.size() && is_digit(line[at])) ++at;
    if (at == start) return std::nullopt;
    const char want = run < 3 ? '.' : ')';
    if (at >= line.size() || line[at] != want) return std::nullopt;
    if (run < 3) ++at;
  }
  return at;
}

// The neighbour named by one line of the table, when it is on `interface_name`.
std::optional<Ipv4Address> line_neighbor(std::string_view line, std::string_view interface_name) {
  // An incomplete entry has no hardware address: the host asked for that neighbour and has no
  // answer.
  if (line.find("(incomplete)") != std::string_view::npos) return std::nullopt;
  // The last " on " that a non-blank character follows names the line's interface.
  std::optional<std::size_t> on;
  for (std::size_t at = line.find(" on "); at != std::string_view::npos; at = line.find(" on ", at + 1)) {
    if (at + 4 < line.size() && !is_blank(line[at + 4])) on = at;
  }
  if (!on) return std::nullopt;
  for (std::size_t open = line.find('('); open != std::string_view::npos && open < *on;
       open = line.find('(', open + 1)) {
    const auto close = quad_in_parentheses(line, open);
    if (!close) continue;
    if (*close >= *on) return std::nullopt;
    std::size_t end = *on + 4;
    while (end < line.size() && !is_blank(line[end])) ++end;
    // The whole word is compared, so en1 does not match a line for en10.
    if (line.substr(*on + 4, end - *on - 4) != interface_name) return std::nullopt;
    // A quad that is no IPv4 address can be neither sorted by value nor probed.
    return Ipv4Address::parse(line.substr(open + 1, *close - open - 1));
  }
  return std::nullopt;
}

}  // namespace

const std::array<std::uint8_t, 33> MDNS_QUERY = build_query();

const std::vector<std::string>& neighbor_command() {
  static const std::vector<std::string> command = {"/usr/sbin/arp", "-an"};
  return command;
}

std::vector<std::string> bonjour_candidates(const std::string& local_ip, const std::string& interface_name,
                                            std::chrono::duration<double> duration) {
  FileDescriptor sock = open_socket(SOCK_DGRAM);
  const int fd = sock.get();
  // The mDNS port is usually held by the system's own responder already. Sharing has to be allowed
  // before bind, or bind fails with the address in use.
  set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#ifdef SO_REUSEPORT
  set_option(fd, SOL_SOCKET, SO_REUSEPORT, 1);
#endif
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(MDNS_PORT);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) throw_os_error(errno);

  const in_addr local = ipv4_address(local_ip);
  const in_addr group = ipv4_address(std::string(MDNS_GROUP));
  // The interface to join on is chosen by its address, local_ip. This governs what is received,
  // not where the query leaves.
  set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, ip_mreq{group, local});
  set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, MDNS_MULTICAST_TTL);
  const unsigned index = if_nametoindex(interface_name.c_str());
  // Past this check the index is not 0, so a datagram whose arrival interface is unknown can never
  // match it in the loop below.
  if (index == 0) throw_os_error(errno);
#ifdef __APPLE__
  set_option(fd, IPPROTO_IP, IP_BOUND_IF_OPTION, static_cast<int>(index));
#endif
#ifdef IP_MULTICAST_ALL
  // Only the group joined on the chosen interface: without this, Linux also delivers the
  // group's datagrams from every other interface where anything joined it.
  set_option(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
#endif
  // Without this the system's routing would choose the interface the query goes out on.
  set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, local);
  // The socket takes unicast to every local address too; only arrivals on the chosen
  // interface count.
  report_arrival_interface(fd);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(MDNS_PORT);
  to.sin_addr = group;
  // Sent only once the group is joined and arrivals are reported, so that even the quickest answer
  // is received with its interface. Sending from the mDNS port itself makes responders answer to
  // the group.
  if (::sendto(fd, MDNS_QUERY.data(), MDNS_QUERY.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    throw_os_error(errno);
  }

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(duration);
  std::vector<std::uint8_t> buffer(MDNS_BUFFER_SIZE);
  AnswerWindow window;
  while (clock::now() < deadline) {
    // The wait is whatever is left of the window, so foreign or malformed datagrams cannot extend
    // it. The lower bound also keeps the time-out from rounding to zero, which would block without
    // end.
    const auto wait = std::max<std::chrono::duration<double>>(deadline - clock::now(), MDNS_MIN_WAIT);
    set_option(fd, SOL_SOCKET, SO_RCVTIMEO, to_timeval(wait));
    const ReceivedDatagram got = receive_datagram(fd, buffer);
    // A signal does not end the window; the remaining time is worked out afresh.
    if (got.status == ReceiveStatus::interrupted) continue;
    // The wait covered the rest of the window, so a time-out means that it is over.
    if (got.status == ReceiveStatus::timed_out) break;
    if (got.interface != index) continue;
    try {
      window.add(records(std::span<const std::uint8_t>(buffer.data(), got.size)));
    } catch (const InvalidInput&) {
      // A malformed datagram counts for nothing; the window goes on.
    }
  }
  // The socket also hears answers sent by this host, so its own addresses are taken out of the
  // result.
  const HostAddresses host = host_addresses(Ipv4Address(ntohl(local.s_addr)));
  std::vector<std::string> found = window.addresses();
  std::erase_if(found,
                [&host](const std::string& address) { return host.contains(Ipv4Address::require(address)); });
  return found;
}

std::vector<std::string> neighbor_candidates(std::string_view text, std::string_view interface_name) {
  std::vector<Ipv4Address> found;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is still read; the empty view then ends the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto address = line_neighbor(line, interface_name)) found.push_back(*address);
  }
  return ascending_texts(std::move(found));
}

std::string read_neighbor_table(const std::vector<std::string>& command) {
  return run_command(command, NEIGHBOR_TABLE_LIMIT).output;
}

std::vector<std::string> sweep_addresses(const std::string& local_ip, const std::vector<std::string>& skip) {
  const Ipv4Address local = Ipv4Address::require(local_ip);
  const std::string local_text = local.text();
  std::vector<std::string> out = local.network_24().hosts();
  std::erase_if(out, [&](const std::string& address) {
    return address == local_text || std::find(skip.begin(), skip.end(), address) != skip.end();
  });
  return out;
}

std::vector<std::string> probe_each(const std::vector<std::string>& addresses,
                                    const std::function<bool(const std::string&)>& reachable) {
  // One char for each address, since vector<bool> packs neighbouring flags into shared bytes that
  // threads could not set independently. Reading the flags by index afterwards restores input
  // order, whichever probe finished first.
  std::vector<char> answered(addresses.size(), 0);
  probe_addresses(addresses, PROBE_WORKERS, reachable, [&answered](std::size_t i) { answered[i] = 1; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (answered[i]) out.push_back(addresses[i]);
  }
  return out;
}

std::vector<std::string> probe(const std::string& local_ip, const std::vector<std::string>& addresses) {
  return probe_each(addresses, [&](const std::string& address) { return probe_device_port(local_ip, address); });
}

std::vector<std::string> discover(const std::string& local_ip, const std::string& interface_name,
                                  const std::vector<std::string>& table_command) {
  std::vector<std::string> found;
  try {
    found = bonjour_candidates(local_ip, interface_name);
  } catch (const NetworkError&) {
    found.clear();
  }
  if (found.empty()) {
    // The table can list neighbours that are not devices, so each is probed. Those that failed are
    // handed to the sweep as `skip` and are not tried twice.
    std::vector<std::string> neighbors =
        neighbor_candidates(read_neighbor_table(table_command), interface_name);
    std::erase(neighbors, local_ip);
    found = probe(local_ip, neighbors);
    if (found.empty()) found = probe(local_ip, sweep_addresses(local_ip, neighbors));
  }
  if (found.size() > MAX_CANDIDATES) found.resize(MAX_CANDIDATES);
  return found;
}

}  // namespace lumivane
