#pragma once
// Reads mDNS answers: one datagram into the records it keeps, then the records of one
// listening window into device addresses. Pure: no I/O, no shared state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ui/common/ipv4_address.hpp"

namespace lumivane {

// The DNS-SD service type the device advertises; owner of the PTR records naming devices.
inline constexpr std::string_view SERVICE = "_oca._tcp.local";
// A device instance's full name begins with this.
inline constexpr std::string_view INSTANCE_PREFIX = "na2-dpro-";

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_SRV = 33;

// DNS's bound on a name as the datagram encodes it: length bytes, labels and the root's zero.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
// Compression pointers one name may follow: one per label of the longest name, and one more.
inline constexpr std::size_t MAX_NAME_POINTERS = 128;

// A DNS name in name text form: labels decoded, joined with dots, lower case.
class DnsName {
 public:
  DnsName() = default;  // the root name, whose text is empty
  explicit DnsName(std::string text) noexcept : text_(std::move(text)) {}

  const std::string& text() const noexcept { return text_; }
  bool operator==(std::string_view text) const noexcept { return text_ == text; }
  friend bool operator==(const DnsName&, const DnsName&) = default;
  friend bool operator<(const DnsName& a, const DnsName& b) noexcept { return a.text_ < b.text_; }

 private:
  std::string text_;
};

struct SrvValue {
  std::uint16_t port = 0;
  DnsName target;
  friend bool operator==(const SrvValue&, const SrvValue&) = default;
  friend bool operator<(const SrvValue& a, const SrvValue& b) {
    return std::tie(a.port, a.target) < std::tie(b.port, b.target);
  }
};

// A: dotted quad; PTR: target name; TXT: the strings in order; SRV: port and target.
using RecordValue = std::variant<std::string, DnsName, std::vector<std::string>, SrvValue>;

struct ObservedRecord {
  DnsName owner;
  std::uint16_t type = 0;
  RecordValue value;
  friend bool operator==(const ObservedRecord&, const ObservedRecord&) = default;
  friend bool operator<(const ObservedRecord& a, const ObservedRecord& b) {
    return std::tie(a.owner, a.type, a.value) < std::tie(b.owner, b.type, b.value);
  }
};

// The name starting at `offset` and the offset right after it in the record stream (after
// the first pointer when one was followed). InvalidInput on a malformed name, and on one
// beyond MAX_NAME_BYTES or MAX_NAME_POINTERS.
std::pair<std::string, std::size_t> dns_name(std::span<const std::uint8_t> packet, std::size_t offset);

// The A, PTR, SRV and TXT records of a response datagram that have a value and a non-zero
// TTL, in datagram order; a query yields none. A record whose owner or target name is
// beyond DNS's limits is left out. InvalidInput on any format fault.
std::vector<ObservedRecord> records(std::span<const std::uint8_t> packet);

// The device address that one TXT string names ("IPv4 Address=a.b.c.d:49280" in any letter
// case, white space around it), if it names one.
std::optional<Ipv4Address> txt_device_address(std::string_view text);

// The device addresses named by the records of one window (PTR -> SRV -> A, or a TXT address
// string), each once, in ascending numeric order.
std::vector<std::string> dpro_addresses(std::span<const ObservedRecord> observed);

}  // namespace lumivane
