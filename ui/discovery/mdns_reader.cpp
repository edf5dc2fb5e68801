/*
 * Turns one mDNS datagram into records, and the records of a listening window into device
 * addresses. records() walks the header, the questions and the three record sections as one
 * stream, with a single NameReader for all the names of the datagram. A malformed datagram throws
 * InvalidInput as a whole, while a name that is merely beyond the limits costs only its own
 * record. dpro_addresses() then joins the kept records by name in three passes: PTR to instances,
 * SRV to hosts, and A or TXT to addresses. Names are lower-cased while decoding, so that the joins
 * can compare plain text.
 */
#include "ui/discovery/mdns_reader.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "ui/common/errors.hpp"
#include "ui/common/ipv4_address.hpp"
#include "ui/common/utf8.hpp"
#include "ui/controller/dpro_protocol.hpp"

namespace lumivane {

namespace {

constexpr std::size_t HEADER_SIZE = 12;
// What follows the owner name: type (2 bytes), class (2), TTL (4) and data length (2).
constexpr std::size_t RECORD_FIXED_SIZE = 10;

// Does no bounds check: the caller must know that at + 1 lies inside the span.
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
  // ASCII is already well-formed UTF-8, so the common case skips the repair.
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

// Reads the names of one datagram as DNS's rules and limits allow. Loops are caught by the
// offsets a name has already used; the limits keep each name's cost to a few hundred steps,
// so a datagram costs at most that much per name it holds.
class NameReader {
 public:
  // used_ starts at 0 and the first read is stamped 1, so no offset looks visited at first. A new
  // stamp per read saves clearing the table for each name.
  explicit NameReader(std::span<const std::uint8_t> packet) : packet_(packet), used_(packet.size(), 0) {}

  struct Read {
    std::size_t next = 0;       // where the record stream goes on, when asked for
    bool within_limits = true;  // false: beyond MAX_NAME_BYTES or MAX_NAME_POINTERS
    bool too_long = false;      // the limit broken was MAX_NAME_BYTES
    std::string text;           // name text form, when within the limits and asked for
  };

  // A question's name needs only its end, a record's data only its text.
  enum class Want { next, text, both };

  Read read(std::size_t offset, Want want) {
    const std::uint32_t stamp = ++stamp_;
    const std::size_t n = packet_.size();
    Read out;
    // The offset after the name in the record stream. The first pointer or the closing zero sets
    // it; whatever is read after a pointer lies elsewhere in the packet.
    std::optional<std::size_t> end;
    std::size_t name_bytes = 1;  // the root's zero byte
    std::size_t pointers = 0;
    // Where each label starts; decoded only once the whole name is known to be within limits.
    std::array<std::size_t, MAX_NAME_BYTES / 2> labels;
    std::size_t label_count = 0;
    for (;;) {
      // Coming back to an offset within one read is a loop. A pointer C0 0C at offset 12 leads to
      // 12 again, and the second visit throws.
      if (offset >= n || used_[offset] == stamp) throw InvalidInput("Invalid DNS name");
      used_[offset] = stamp;
      const std::uint8_t b = packet_[offset];
      if ((b & 0xC0) == 0xC0) {
        if (offset + 1 >= n) throw InvalidInput("Truncated DNS pointer");
        if (!end) end = offset + 2;
        if (++pointers > MAX_NAME_POINTERS) {
          out.within_limits = false;
          break;
        }
        // The low 14 bits are an offset from the start of the datagram: C1 05 gives (1 << 8) | 5 =
        // 261.
        offset = (std::size_t{b & 0x3Fu} << 8) | packet_[offset + 1];
        continue;
      }
      if (b == 0) {
        if (!end) end = offset + 1;
        break;
      }
      // Lengths 64 to 191 are neither a label nor a pointer. The label's last byte is at offset +
      // b, so that index must still be below n.
      if (b > 63 || offset + b >= n) throw InvalidInput("Invalid DNS label");
      // Counts the name as if written without compression, so pointers add nothing: "local" alone
      // is 1 + (1 + 5) = 7 bytes.
      name_bytes += 1 + std::size_t{b};
      if (name_bytes > MAX_NAME_BYTES) {
        out.within_limits = false;
        out.too_long = true;
        break;
      }
      // Cannot overrun the array, because the length check comes first: a label takes at least 2
      // bytes, and 1 + 2 * 127 = 255 allows 127 labels, just the array's size.
      labels[label_count++] = offset;
      offset += 1 + std::size_t{b};
    }
    if (out.within_limits && want != Want::next) {
      out.text.reserve(name_bytes);
      for (std::size_t i = 0; i < label_count; ++i) {
        // A dot inside a label is not escaped, so the text serves for comparing names, not for
        // splitting them into labels again.
        if (i > 0) out.text += '.';
        append_label_text(out.text, packet_.subspan(labels[i] + 1, packet_[labels[i]]));
      }
    }
    // Nothing was followed yet, so the rest of the name lies in the stream: find its end.
    if (!end && want != Want::text) end = stream_end(offset);
    // The end is still unknown only when a text-only read broke the length limit before any
    // pointer; that caller does not use next.
    out.next = end.value_or(0);
    return out;
  }

 private:
  // Checks form only, not the limits, and follows no pointer. The offset only grows, so it needs
  // no loop check.
  std::size_t stream_end(std::size_t offset) const {
    const std::size_t n = packet_.size();
    for (;;) {
      if (offset >= n) throw InvalidInput("Invalid DNS name");
      const std::uint8_t b = packet_[offset];
      if ((b & 0xC0) == 0xC0) {
        if (offset + 1 >= n) throw InvalidInput("Truncated DNS pointer");
        return offset + 2;
      }
      if (b == 0) return offset + 1;
      if (b > 63 || offset + b >= n) throw InvalidInput("Invalid DNS label");
      offset += 1 + std::size_t{b};
    }
  }

  std::span<const std::uint8_t> packet_;
  std::vector<std::uint32_t> used_;  // per offset, the read that last passed it
  std::uint32_t stamp_ = 0;
};

// Each string is a length byte and that many bytes; a zero length gives an empty string. The
// caller must have checked that end is within the packet.
std::vector<std::string> txt_strings(std::span<const std::uint8_t> packet, std::size_t start,
                                     std::size_t end) {
  std::vector<std::string> strings;
  std::size_t at = start;
  while (at < end) {
    const std::size_t len = packet[at];
    // A string may end exactly at the end of the record's data but not reach into the next record.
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
  // first == text.size() stands for "nothing but white space so far". For " ab " the loop leaves
  // first = 1 and last = 3, which gives "ab".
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

}  // namespace

std::optional<Ipv4Address> txt_device_address(std::string_view text) {
  constexpr std::string_view prefix = "ipv4 address=";
  static const std::string suffix = fmt::format(":{}", DPRO_PORT);
  const std::string_view s = trim_white_space(text);
  // Keeps prefix and suffix from overlapping, so the length passed to substr below cannot wrap.
  // With the 13-byte prefix and a 6-byte suffix, a 31-byte string leaves 12 bytes for the quad.
  if (s.size() < prefix.size() + suffix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != prefix[i]) return std::nullopt;
  }
  // The port must be the protocol's own; a string that names another port gives no address.
  if (s.substr(s.size() - suffix.size()) != suffix) return std::nullopt;
  return Ipv4Address::parse(s.substr(prefix.size(), s.size() - prefix.size() - suffix.size()));
}

std::pair<std::string, std::size_t> dns_name(std::span<const std::uint8_t> packet, std::size_t offset) {
  auto read = NameReader(packet).read(offset, NameReader::Want::both);
  // Here a name beyond the limits is an error, whereas records() drops the record and reads on.
  if (!read.within_limits) {
    throw InvalidInput(read.too_long ? "DNS name too long" : "Too many DNS compression pointers");
  }
  return {std::move(read.text), read.next};
}

std::vector<ObservedRecord> records(std::span<const std::uint8_t> packet) {
  const std::size_t n = packet.size();
  if (n < HEADER_SIZE) throw InvalidInput("Truncated DNS header");
  // The top bit of the flags marks a response. A query returns before its body is parsed, so a
  // malformed body does not throw.
  if ((be16(packet, 2) & 0x8000) == 0) return {};
  const std::size_t questions = be16(packet, 4);
  // Answer, authority and additional records share one format and are read alike. The sum is taken
  // in size_t, since three 16-bit counts can exceed 65535.
  const std::size_t count = std::size_t{be16(packet, 6)} + be16(packet, 8) + be16(packet, 10);

  using Want = NameReader::Want;
  NameReader names(packet);
  std::vector<ObservedRecord> kept;
  // The count is only a claim. A record takes at least 1 + 10 bytes, so a 120-byte datagram
  // reserves room for 10 records even if it announces 65535.
  kept.reserve(std::min(count, n / (1 + RECORD_FIXED_SIZE)));
  std::size_t at = HEADER_SIZE;
  // Skips the question's type and class, 2 bytes each. If that steps past the end, the next name
  // read throws.
  for (std::size_t q = 0; q < questions; ++q) at = names.read(at, Want::next).next + 4;
  for (std::size_t r = 0; r < count; ++r) {
    auto owner = names.read(at, Want::both);
    at = owner.next;
    // A name read never returns an end beyond n, so this subtraction cannot wrap.
    if (n - at < RECORD_FIXED_SIZE) throw InvalidInput("Truncated DNS record");
    const std::uint16_t type = be16(packet, at);
    const std::uint32_t ttl = be32(packet, at + 4);
    const std::size_t data = at + RECORD_FIXED_SIZE;
    const std::size_t end = data + be16(packet, at + 8);
    if (end > n) throw InvalidInput("Truncated DNS data");

    // Stays empty for other types, and for A or SRV data of an unfit length; such a record is
    // skipped without an error.
    std::optional<RecordValue> value;
    bool within_limits = owner.within_limits;
    switch (type) {
      case TYPE_A:
        if (end - data == 4) value = Ipv4Address(be32(packet, data)).text();
        break;
      case TYPE_PTR: {
        // The target is read from the whole packet, not just the record's data, because its
        // pointers may lead to earlier names.
        auto target = names.read(data, Want::text);
        within_limits = within_limits && target.within_limits;
        value = DnsName(std::move(target.text));
        break;
      }
      case TYPE_SRV:
        // Priority, weight and port take 6 bytes, and the shortest target, the root name, takes 1.
        if (end - data >= 7) {
          auto target = names.read(data + 6, Want::text);
          within_limits = within_limits && target.within_limits;
          value = SrvValue{be16(packet, data + 4), DnsName(std::move(target.text))};
        }
        break;
      case TYPE_TXT:
        value = txt_strings(packet, data, end);
        break;
      default:
        break;
    }
    // Tested last, so that a format fault throws even in a record that would be dropped. TTL 0
    // withdraws a record in mDNS. A name beyond the limits has empty text and would otherwise pass
    // for the root name.
    if (value && ttl != 0 && within_limits)
      kept.push_back({DnsName(std::move(owner.text)), type, std::move(*value)});
    // Goes on from the stated data length, wherever the target name or strings ended.
    at = end;
  }
  return kept;
}

namespace {

// Any host on the link can answer: "this network" (0/8), loopback (127/8), multicast
// (224/4) and the broadcast address can never be where a device listens.
bool can_be_device(Ipv4Address address) {
  // The top four bits decide multicast: 239 is 0xEF and is refused, 240 is 0xF0 and passes this
  // test.
  const std::uint32_t first = address.value() >> 24;
  return first != 0 && first != 127 && (first & 0xF0) != 0xE0 && address.value() != 0xFFFFFFFF;
}

}  // namespace

std::vector<std::string> dpro_addresses(std::span<const ObservedRecord> observed) {
  // The sets hold views into `observed`, which must stay unchanged until the last pass. Separate
  // passes make the order of the records irrelevant, so an SRV may come before its PTR.
  std::unordered_set<std::string_view> instances;
  for (const auto& r : observed) {
    const auto* target = std::get_if<DnsName>(&r.value);
    if (r.type == TYPE_PTR && target != nullptr && r.owner == SERVICE &&
        target->text().starts_with(INSTANCE_PREFIX)) {
      instances.insert(target->text());
    }
  }
  std::unordered_set<std::string_view> hosts;
  for (const auto& r : observed) {
    const auto* srv = std::get_if<SrvValue>(&r.value);
    // An SRV counts only if a PTR named its owner and it has the protocol's port.
    if (r.type == TYPE_SRV && srv != nullptr && srv->port == DPRO_PORT &&
        instances.contains(r.owner.text())) {
      hosts.insert(srv->target.text());
    }
  }
  std::vector<Ipv4Address> found;
  for (const auto& r : observed) {
    if (const auto* quad = std::get_if<std::string>(&r.value); r.type == TYPE_A && quad != nullptr) {
      if (hosts.contains(r.owner.text())) {
        if (auto address = Ipv4Address::parse(*quad)) found.push_back(*address);
      }
    } else if (const auto* strings = std::get_if<std::vector<std::string>>(&r.value);
               r.type == TYPE_TXT && strings != nullptr && instances.contains(r.owner.text())) {
      // A TXT address needs the instance's PTR but no SRV or A record.
      for (const auto& s : *strings) {
        if (auto address = txt_device_address(s)) found.push_back(*address);
      }
    }
  }
  // One filter for both sources, applied while the addresses are still numbers.
  std::erase_if(found, [](Ipv4Address address) { return !can_be_device(address); });
  return ascending_texts(std::move(found));
}

}  // namespace lumivane
