#include "ui/discovery/mdns_reader.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "ui/common/errors.hpp"
#include "ui/common/ipv4_address.hpp"
#include "ui/common/utf8.hpp"
#include "ui/controller/dpro_protocol.hpp"

namespace lumivane {

namespace detail {

// Labels of the names of one datagram: each node is one label and the node of the name
// that follows it, so names reached through the same offset share their tail.
struct NameTable {
  struct Node {
    std::uint32_t begin;
    std::uint32_t size;
    std::int32_t parent;  // -1: the root
  };
  std::string labels;  // decoded, lower-cased label texts back to back
  std::vector<Node> nodes;

  std::string_view label(std::int32_t node) const {
    const Node& n = nodes[static_cast<std::size_t>(node)];
    return std::string_view(labels).substr(n.begin, n.size);
  }
  std::int32_t parent(std::int32_t node) const { return nodes[static_cast<std::size_t>(node)].parent; }
};

}  // namespace detail

namespace {

constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t RECORD_FIXED_SIZE = 10;

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) |
         std::uint32_t{p[at + 3]};
}

bool is_ascii(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Label and TXT bytes: each ill-formed sequence becomes one U+FFFD.
constexpr Utf8Replacement LABEL_REPLACEMENT = Utf8Replacement::each_subpart;

std::string decode_text(std::span<const std::uint8_t> bytes) {
  if (is_ascii(bytes)) return std::string(as_text(bytes));
  return to_valid_utf8(as_text(bytes), LABEL_REPLACEMENT);
}

// Appends the label decoded and lower-cased. utf8proc gives the one-code-point mapping;
// U+0130 is the one letter whose unconditional lower case is longer, and gets it in full.
void append_label_text(std::string& out, std::span<const std::uint8_t> bytes) {
  if (is_ascii(bytes)) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size());
    std::transform(
        bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
        [](std::uint8_t b) { return static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b); });
    return;
  }
  decode_utf8(as_text(bytes), LABEL_REPLACEMENT, [&](char32_t cp) {
    if (cp == 0x130) {
      out += 'i';
      append_utf8(out, 0x307);
      return;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  });
}

// Per-offset memory of the name reads on this thread. Stamps tell this datagram's entries
// from older ones, so a datagram never pays for clearing what an earlier one left.
struct Slot {
  std::uint32_t walk = 0;      // the last read that passed this offset
  std::uint32_t resolved = 0;  // the read that resolved it; counts only from this datagram on
  std::int32_t node = -1;      // -1 is the root
  std::uint32_t end = 0;
};

struct Scratch {
  std::vector<Slot> slots;
  std::uint32_t tick = 0;
};

thread_local Scratch scratch;

// Reads the names of one datagram. Every offset that a name passed through remembers the
// name read from there and where that read ends, so however the pointers are laid out, the
// whole datagram costs each offset one visit and one label decode. One reader per thread
// at a time: they share the thread's slots.
class NameReader {
 public:
  explicit NameReader(std::span<const std::uint8_t> packet)
      : packet_(packet), table_(std::make_shared<detail::NameTable>()) {
    // A datagram can start at most one read per byte, plus one per question and record.
    if (scratch.tick > std::numeric_limits<std::uint32_t>::max() / 2 ||
        scratch.slots.size() < packet.size()) {
      scratch.slots.assign(std::max(scratch.slots.size(), packet.size()), Slot{});
      scratch.tick = 0;
    }
    first_ = ++scratch.tick;
    table_->labels.reserve(std::min<std::size_t>(packet.size(), 256));
    table_->nodes.reserve(16);
    path_.reserve(16);
  }

  struct Read {
    std::int32_t node;
    std::size_t next;
  };

  Read read(std::size_t offset) {
    const std::uint32_t walk = ++scratch.tick;
    Slot* const slots = scratch.slots.data();
    path_.clear();
    const std::size_t n = packet_.size();
    std::int32_t node = -1;
    std::size_t end = 0;
    for (;;) {
      if (offset >= n) throw InvalidInput("Invalid DNS name");
      Slot& slot = slots[offset];
      if (slot.resolved >= first_) {
        node = slot.node;
        end = slot.end;
        break;
      }
      if (slot.walk == walk) throw InvalidInput("Invalid DNS name");
      slot.walk = walk;
      const std::uint8_t b = packet_[offset];
      if ((b & 0xC0) == 0xC0) {
        if (offset + 1 >= n) throw InvalidInput("Truncated DNS pointer");
        path_.push_back(offset);
        offset = (std::size_t{b & 0x3Fu} << 8) | packet_[offset + 1];
        continue;
      }
      if (b == 0) {
        slot = Slot{walk, walk, -1, static_cast<std::uint32_t>(offset + 1)};
        end = offset + 1;
        break;
      }
      if (b > 63 || offset + b >= n) throw InvalidInput("Invalid DNS label");
      path_.push_back(offset);
      offset += 1 + std::size_t{b};
    }
    // Resolve the path from its tail back to where this read began.
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      const std::size_t at = *it;
      const std::uint8_t b = packet_[at];
      if ((b & 0xC0) == 0xC0) {
        end = at + 2;
      } else {
        auto& t = *table_;
        const auto begin = static_cast<std::uint32_t>(t.labels.size());
        append_label_text(t.labels, packet_.subspan(at + 1, b));
        t.nodes.push_back({begin, static_cast<std::uint32_t>(t.labels.size() - begin), node});
        node = static_cast<std::int32_t>(t.nodes.size() - 1);
      }
      slots[at] = Slot{walk, walk, node, static_cast<std::uint32_t>(end)};
    }
    return {node, end};
  }

  DnsName name(std::int32_t node) const { return DnsName(table_, node); }

 private:
  std::span<const std::uint8_t> packet_;
  std::vector<std::size_t> path_;
  std::uint32_t first_ = 0;
  std::shared_ptr<detail::NameTable> table_;
};

std::vector<std::string> txt_strings(std::span<const std::uint8_t> packet, std::size_t start,
                                     std::size_t end) {
  std::vector<std::string> strings;
  std::size_t at = start;
  while (at < end) {
    const std::size_t len = packet[at];
    if (at + 1 + len > end) throw InvalidInput("Truncated TXT record");
    strings.push_back(decode_text(packet.subspan(at + 1, len)));
    at += 1 + len;
  }
  return strings;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The text, which is well-formed UTF-8, without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size(), last = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence sequence = read_utf8(text, i);
    if (!is_white_space(sequence.code_point)) {
      if (first == text.size()) first = i;
      last = i + sequence.size;
    }
    i += sequence.size;
  }
  return first == text.size() ? std::string_view() : text.substr(first, last - first);
}

// "IPv4 Address=a.b.c.d:49280", any letter case, around a strict dotted quad.
std::optional<Ipv4Address> txt_address(std::string_view text) {
  constexpr std::string_view prefix = "ipv4 address=";
  static const std::string suffix = fmt::format(":{}", DPRO_PORT);
  const std::string_view s = trim_white_space(text);
  if (s.size() < prefix.size() + suffix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != prefix[i]) return std::nullopt;
  }
  if (s.substr(s.size() - suffix.size()) != suffix) return std::nullopt;
  return Ipv4Address::parse(s.substr(prefix.size(), s.size() - prefix.size() - suffix.size()));
}

// Gives every distinct name text one number, across the tables of many datagrams, so that
// comparing two names costs the same however long they are.
class NameIds {
 public:
  NameIds() {
    std::int32_t id = ROOT;
    std::string_view rest = SERVICE;
    std::vector<std::string_view> labels;
    while (!rest.empty()) {
      const auto dot = rest.find('.');
      labels.push_back(rest.substr(0, dot));
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) id = intern(*it, id);
    service_ = id;
  }

  std::int32_t service() const { return service_; }

  std::int32_t id(const DnsName& name) {
    const detail::NameTable* table = name.table();
    if (table == nullptr || name.node() < 0) return ROOT;
    auto& known = known_[table];
    if (known.size() < table->nodes.size()) known.resize(table->nodes.size(), UNKNOWN);
    std::int32_t node = name.node();
    pending_.clear();
    while (node >= 0 && known[static_cast<std::size_t>(node)] == UNKNOWN) {
      pending_.push_back(node);
      node = table->parent(node);
    }
    std::int32_t id = node < 0 ? ROOT : known[static_cast<std::size_t>(node)];
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      id = intern(table->label(*it), id);
      known[static_cast<std::size_t>(*it)] = id;
    }
    return id;
  }

 private:
  static constexpr std::int32_t ROOT = 0;
  static constexpr std::int32_t UNKNOWN = -1;

  struct Key {
    std::string_view label;
    std::int32_t parent;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string_view>{}(k.label) * 31 + static_cast<std::size_t>(k.parent);
    }
  };

  std::int32_t intern(std::string_view label, std::int32_t parent) {
    auto [it, added] = ids_.try_emplace(Key{label, parent}, static_cast<std::int32_t>(ids_.size() + 1));
    return it->second;
  }

  std::unordered_map<Key, std::int32_t, KeyHash> ids_;
  std::unordered_map<const detail::NameTable*, std::vector<std::int32_t>> known_;
  std::vector<std::int32_t> pending_;
  std::int32_t service_ = ROOT;
};

}  // namespace

std::string DnsName::text() const {
  std::string out;
  if (!table_) return out;
  for (std::int32_t node = node_; node >= 0; node = table_->parent(node)) {
    if (!out.empty()) out += '.';
    out += table_->label(node);
  }
  return out;
}

bool DnsName::operator==(std::string_view text) const {
  if (!table_) return text.empty();
  for (std::int32_t node = node_; node >= 0; node = table_->parent(node)) {
    const std::string_view label = table_->label(node);
    if (text.substr(0, label.size()) != label) return false;
    text.remove_prefix(label.size());
    if (table_->parent(node) >= 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

bool DnsName::operator==(const DnsName& other) const {
  return text() == other.text();
}

std::pair<std::string, std::size_t> dns_name(std::span<const std::uint8_t> packet, std::size_t offset) {
  NameReader reader(packet);
  const auto read = reader.read(offset);
  return {reader.name(read.node).text(), read.next};
}

std::vector<ObservedRecord> records(std::span<const std::uint8_t> packet) {
  const std::size_t n = packet.size();
  if (n < HEADER_SIZE) throw InvalidInput("Truncated DNS header");
  if ((be16(packet, 2) & 0x8000) == 0) return {};
  const std::size_t questions = be16(packet, 4);
  const std::size_t count = std::size_t{be16(packet, 6)} + be16(packet, 8) + be16(packet, 10);

  NameReader names(packet);
  std::vector<ObservedRecord> kept;
  kept.reserve(std::min(count, n / (1 + RECORD_FIXED_SIZE)));
  std::size_t at = HEADER_SIZE;
  for (std::size_t q = 0; q < questions; ++q) at = names.read(at).next + 4;
  for (std::size_t r = 0; r < count; ++r) {
    const auto owner = names.read(at);
    at = owner.next;
    if (n - at < RECORD_FIXED_SIZE) throw InvalidInput("Truncated DNS record");
    const std::uint16_t type = be16(packet, at);
    const std::uint32_t ttl = be32(packet, at + 4);
    const std::size_t data = at + RECORD_FIXED_SIZE;
    const std::size_t end = data + be16(packet, at + 8);
    if (end > n) throw InvalidInput("Truncated DNS data");

    std::optional<RecordValue> value;
    switch (type) {
      case TYPE_A:
        if (end - data == 4) {
          value = Ipv4Address(be32(packet, data)).text();
        }
        break;
      case TYPE_PTR:
        value = names.name(names.read(data).node);
        break;
      case TYPE_SRV:
        if (end - data >= 7) {
          value = SrvValue{be16(packet, data + 4), names.name(names.read(data + 6).node)};
        }
        break;
      case TYPE_TXT:
        value = txt_strings(packet, data, end);
        break;
      default:
        break;
    }
    if (value && ttl != 0) kept.push_back({names.name(owner.node), type, std::move(*value)});
    at = end;
  }
  return kept;
}

namespace {

// Any host on the link can answer: "this network" (0/8), loopback (127/8), multicast
// (224/4) and the broadcast address can never be where a device listens.
bool can_be_device(Ipv4Address address) {
  const std::uint32_t first = address.value() >> 24;
  return first != 0 && first != 127 && (first & 0xF0) != 0xE0 && address.value() != 0xFFFFFFFF;
}

}  // namespace

std::vector<std::string> dpro_addresses(std::span<const ObservedRecord> observed) {
  NameIds ids;
  std::unordered_set<std::int32_t> instances;
  for (const auto& r : observed) {
    if (r.type != TYPE_PTR || ids.id(r.owner) != ids.service()) continue;
    const auto* target = std::get_if<DnsName>(&r.value);
    if (target == nullptr) continue;
    const auto* table = target->table();
    // The prefix has no dot, so it can only lie inside the first label.
    if (table == nullptr || target->node() < 0 ||
        !table->label(target->node()).starts_with(INSTANCE_PREFIX)) {
      continue;
    }
    instances.insert(ids.id(*target));
  }
  std::unordered_set<std::int32_t> hosts;
  for (const auto& r : observed) {
    const auto* srv = std::get_if<SrvValue>(&r.value);
    if (r.type != TYPE_SRV || srv == nullptr) continue;
    if (srv->port == DPRO_PORT && instances.contains(ids.id(r.owner))) hosts.insert(ids.id(srv->target));
  }
  std::vector<Ipv4Address> found;
  for (const auto& r : observed) {
    if (const auto* quad = std::get_if<std::string>(&r.value); r.type == TYPE_A && quad != nullptr) {
      if (hosts.contains(ids.id(r.owner))) {
        if (auto address = Ipv4Address::parse(*quad)) found.push_back(*address);
      }
    } else if (const auto* strings = std::get_if<std::vector<std::string>>(&r.value);
               r.type == TYPE_TXT && strings != nullptr && instances.contains(ids.id(r.owner))) {
      for (const auto& s : *strings) {
        if (auto address = txt_address(s)) found.push_back(*address);
      }
    }
  }
  std::erase_if(found, [](Ipv4Address address) { return !can_be_device(address); });
  return ascending_texts(std::move(found));
}

}  // namespace lumivane
