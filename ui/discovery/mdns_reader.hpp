#pragma once
// Reads mDNS answers: one datagram into the records it keeps, then the records of one
// listening window into device addresses. Pure: no I/O, no shared state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumivane {

// The DNS-SD service type the device advertises; owner of the PTR records naming devices.
inline constexpr std::string_view SERVICE = "_oca._tcp.local";
// A device instance's full name begins with this.
inline constexpr std::string_view INSTANCE_PREFIX = "na2-dpro-";

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_SRV = 33;

namespace detail {
struct NameTable;
}

// A DNS name in name text form. The names of one datagram share one label store, so a long
// name that many records reach through compression pointers is held once, not per record.
class DnsName {
 public:
  DnsName() = default;  // the root name, whose text is empty
  DnsName(std::shared_ptr<const detail::NameTable> table, std::int32_t node) noexcept
      : table_(std::move(table)), node_(node) {}

  std::string text() const;
  bool operator==(std::string_view text) const;
  bool operator==(const DnsName& other) const;

  const detail::NameTable* table() const noexcept { return table_.get(); }
  std::int32_t node() const noexcept { return node_; }

 private:
  std::shared_ptr<const detail::NameTable> table_;
  std::int32_t node_ = -1;
};

struct SrvValue {
  std::uint16_t port = 0;
  DnsName target;
};

// A: dotted quad; PTR: target name; TXT: the strings in order; SRV: port and target.
using RecordValue = std::variant<std::string, DnsName, std::vector<std::string>, SrvValue>;

struct ObservedRecord {
  DnsName owner;
  std::uint16_t type = 0;
  RecordValue value;
};

// The name starting at `offset` and the offset right after it in the record stream (after
// the first pointer when one was followed). InvalidInput on a malformed name.
std::pair<std::string, std::size_t> dns_name(std::span<const std::uint8_t> packet, std::size_t offset);

// The A, PTR, SRV and TXT records of a response datagram that have a value and a non-zero
// TTL, in datagram order; a query yields none. InvalidInput on any format fault.
std::vector<ObservedRecord> records(std::span<const std::uint8_t> packet);

// The device addresses named by the records of one window (PTR -> SRV -> A, or a TXT address
// string), each once, in ascending numeric order.
std::vector<std::string> dpro_addresses(std::span<const ObservedRecord> observed);

}  // namespace lumivane
