/*
 * Ties TCP sockets to the host interface that owns a given local IPv4 address and probes whether a
 * device accepts a connection through it. bind_control_socket is the entry for callers with a
 * socket; on Apple platforms it goes through tie_to_interface, which resolves address to name to
 * index and retries once when a cached index has gone stale, while elsewhere it just binds the
 * address. The index cache, the replaceable lookups and the retry limit are process-wide, and each
 * group has its own mutex.
 */
#include "ui/controller/interface_socket.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/common/socket_io.hpp"
#include "ui/controller/index_refresh_limit.hpp"
#include "ui/controller/tcp_socket.hpp"

namespace lumivane {

namespace {

constexpr std::size_t INDEX_CACHE_SIZE = 16;

// A least-recently-used map behind one mutex: order_ holds the entries and where_ finds them by
// address. Every method changes both under the lock, so each key in one has its partner in the
// other.
class InterfaceIndexCache {
 public:
  std::optional<int> find(const std::string& ip) {
    std::lock_guard lock(mutex_);
    auto it = where_.find(ip);
    if (it == where_.end()) return std::nullopt;
    // splice relinks the node without copying it, so the iterator kept in where_ stays valid and
    // can still be read on the next line.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void store(const std::string& ip, int index) {
    std::lock_guard lock(mutex_);
    if (auto it = where_.find(ip); it != where_.end()) {
      it->second->second = index;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(ip, index);
    where_[ip] = order_.begin();
    // Storing a 17th address evicts the one unused for longest. The map entry goes first because
    // its key is read from the list node that pop_back destroys.
    if (order_.size() > INDEX_CACHE_SIZE) {
      where_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  void drop(const std::string& ip) {
    std::lock_guard lock(mutex_);
    if (auto it = where_.find(ip); it != where_.end()) {
      // The list node goes first, as its iterator lives in the map entry erased next.
      order_.erase(it->second);
      where_.erase(it);
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    where_.clear();
    order_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, int>> order_;  // most recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, int>>::iterator> where_;
};

InterfaceIndexCache& index_cache() {
  static InterfaceIndexCache cache;
  return cache;
}

// Guards both replaceable lookups below; an empty one means the system's own lookup is used.
std::mutex source_mutex;
InterfaceListSource& list_source() {
  static InterfaceListSource source;
  return source;
}
InterfaceNameIndex& name_index() {
  static InterfaceNameIndex lookup;
  return lookup;
}

int index_of_name(const std::string& name) {
  InterfaceNameIndex lookup;
  {
    // Only the copy is made under the lock. The call runs outside it, so a slow lookup blocks
    // nobody and may itself call the setters without deadlock.
    std::lock_guard lock(source_mutex);
    lookup = name_index();
  }
  if (lookup) return lookup(name);
  // Zero is never a valid index; it signals failure, with the reason in errno.
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) throw_os_error(errno);
  return static_cast<int>(index);
}

std::mutex refresh_mutex;
IndexRefreshLimit& refresh_limit() {
  static IndexRefreshLimit limit;
  return limit;
}

// A true answer uses up the address's turn for the next INTERVAL, so ask only when a retry will
// really follow.
bool may_look_up_again(const std::string& local_ip, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(refresh_mutex);
  return refresh_limit().take(local_ip, now);
}

#ifdef __APPLE__
// Returns the errno value instead of throwing, so that tie_to_interface can tell a stale index
// from other failures. Port 0 lets the system pick the local port.
int tie_by_index(int sock, int index, const std::string& local_ip) {
  // The route out of the chosen interface even when another has a better one.
  if (::setsockopt(sock, IPPROTO_IP, IP_BOUND_IF_OPTION, &index, sizeof index) != 0) return errno;
  const sockaddr_in addr = socket_address(local_ip, 0);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
  return 0;
}
#endif

std::vector<NetworkInterface> host_interfaces() {
  InterfaceListSource source;
  {
    std::lock_guard lock(source_mutex);
    source = list_source();
  }
  // A failed listing shows its line here as anywhere else the host's interfaces are read.
  return source ? source() : get_mac_interfaces(print_lines);
}

}  // namespace

void set_interface_list_source(InterfaceListSource source) {
  std::lock_guard lock(source_mutex);
  list_source() = std::move(source);
}

void set_interface_name_index(InterfaceNameIndex lookup) {
  std::lock_guard lock(source_mutex);
  name_index() = std::move(lookup);
}

// Also resets the retry limit, so an address that was just looked up again may be retried at once.
// The two mutexes are taken one after the other, never nested.
void clear_interface_index_cache() {
  index_cache().clear();
  std::lock_guard lock(refresh_mutex);
  refresh_limit() = IndexRefreshLimit{};
}

// The first listed entry with the address wins. Only a successful lookup is stored, so a failed
// one is tried afresh next time. No lock spans the find and the store: two threads may both list
// the interfaces, and the later store overwrites the earlier.
int interface_index(const std::string& local_ip) {
  if (auto cached = index_cache().find(local_ip)) return *cached;
  for (const NetworkInterface& entry : host_interfaces()) {
    if (entry.ip != local_ip) continue;
    const int index = index_of_name(entry.name);
    index_cache().store(local_ip, index);
    return index;
  }
  throw Failure(fmt::format("No network interface has IPv4 address {}.", local_ip));
}

void tie_to_interface(int sock, const std::string& local_ip, const InterfaceTie& tie,
                      std::chrono::steady_clock::time_point now) {
  int err = tie(sock, interface_index(local_ip), local_ip);
  // The order matters: the limit is asked last, so errors that are not stale use up no turn. If a
  // retry happens at 0 s, a stale error at 3 s is thrown at once, and one at 5 s is retried again.
  if (err != 0 && stale_index_error(err) && may_look_up_again(local_ip, now)) {
    // Without the drop, interface_index would return the same stale index from the cache.
    index_cache().drop(local_ip);
    err = tie(sock, interface_index(local_ip), local_ip);
  }
  if (err != 0) throw_os_error(err);
}

void bind_control_socket(int sock, const std::string& local_ip) {
#ifdef __APPLE__
  tie_to_interface(sock, local_ip, tie_by_index, std::chrono::steady_clock::now());
#else
  const sockaddr_in addr = socket_address(local_ip, 0);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_os_error(errno);
#endif
}

bool tcp_probe(const std::string& local_ip, const std::string& remote_ip, int port) {
  // Opened outside the try block, so a failure to create the socket reaches the caller instead of
  // counting as an unreachable device.
  FileDescriptor sock = open_socket(SOCK_STREAM);
  try {
    set_socket_timeout(sock.get(), CONNECT_TIMEOUT);
    // Must come before the connect, which would otherwise choose the interface and local address
    // by itself.
    bind_control_socket(sock.get(), local_ip);
    const sockaddr_in remote = socket_address(remote_ip, port);
    return connect_within(sock.get(), remote, CONNECT_TIMEOUT) == 0;
  } catch (const NetworkError&) {
    return false;
  } catch (const InvalidInput&) {
    // An address the resolver cannot read is an unreachable device, not a caller error.
    return false;
  }
}

}  // namespace lumivane
