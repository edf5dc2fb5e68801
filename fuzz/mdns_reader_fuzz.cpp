// Any datagram: the reader either fails with a format error or returns records that agree
// with a plain walk of the rules written out again here (a set of used offsets, DNS's limits,
// every name read afresh); address selection never fails, and the listening window's bounded
// keeping gives the same addresses as all the records.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ui/common/errors.hpp"
#include "ui/discovery/answer_window.hpp"
#include "ui/discovery/mdns_reader.hpp"

namespace lumivane {
namespace {

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

// One label's text. ASCII labels are lower-cased here; others go through the reader's own
// decoding on a datagram of that label alone, which the unit tests cover.
std::string label_text(std::span<const std::uint8_t> label) {
  std::string out;
  bool ascii = true;
  for (std::uint8_t b : label) {
    if (b >= 0x80) ascii = false;
    out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
  if (ascii) return out;
  std::vector<std::uint8_t> alone = {static_cast<std::uint8_t>(label.size())};
  alone.insert(alone.end(), label.begin(), label.end());
  alone.push_back(0);
  return dns_name(alone, 0).first;
}

struct PlainName {
  std::optional<std::string> text;  // none: beyond DNS's limits
  std::size_t next = 0;
};

// A record's data needs only the name's text: where the name ends is looked for only when
// the record stream goes on after it.
PlainName plain_name(std::span<const std::uint8_t> p, std::size_t offset, bool need_end = true) {
  const std::size_t n = p.size();
  std::set<std::size_t> used;
  std::vector<std::string> labels;
  std::optional<std::size_t> end;
  std::size_t bytes = 1, pointers = 0;
  bool within = true;
  while (true) {
    if (offset >= n || !used.insert(offset).second) throw InvalidInput("Invalid DNS name");
    const std::uint8_t b = p[offset];
    if (b >= 0xC0) {
      if (offset + 1 >= n) throw InvalidInput("Truncated DNS pointer");
      if (!end) end = offset + 2;
      if (++pointers > MAX_NAME_POINTERS) {
        within = false;
        break;
      }
      offset = (std::size_t{b} - 0xC0) * 256 + p[offset + 1];
    } else if (b == 0) {
      if (!end) end = offset + 1;
      break;
    } else {
      if (b > 63 || offset + b >= n) throw InvalidInput("Invalid DNS label");
      bytes += 1 + b;
      if (bytes > MAX_NAME_BYTES) {
        within = false;
        break;
      }
      labels.push_back(label_text(p.subspan(offset + 1, b)));
      offset += 1 + b;
    }
  }
  // Stopped at a limit before any pointer: the name's end is still ahead in the stream.
  while (need_end && !end) {
    if (offset >= n) throw InvalidInput("Invalid DNS name");
    const std::uint8_t b = p[offset];
    if (b >= 0xC0) {
      if (offset + 1 >= n) throw InvalidInput("Truncated DNS pointer");
      end = offset + 2;
    } else if (b == 0) {
      end = offset + 1;
    } else {
      if (b > 63 || offset + b >= n) throw InvalidInput("Invalid DNS label");
      offset += 1 + b;
    }
  }
  PlainName out;
  out.next = end.value_or(0);
  if (within) {
    std::string text;
    for (const auto& l : labels) text += (text.empty() ? "" : ".") + l;
    out.text = text;
  }
  return out;
}

// One line per kept record, or the error message.
std::vector<std::string> plain_walk(std::span<const std::uint8_t> p) {
  std::vector<std::string> out;
  try {
    const std::size_t n = p.size();
    if (n < 12) throw InvalidInput("Truncated DNS header");
    if ((be16(p, 2) & 0x8000) == 0) return out;
    std::size_t at = 12;
    for (std::size_t q = 0; q < be16(p, 4); ++q) at = plain_name(p, at).next + 4;
    const std::size_t count = std::size_t{be16(p, 6)} + be16(p, 8) + be16(p, 10);
    for (std::size_t r = 0; r < count; ++r) {
      const PlainName owner = plain_name(p, at);
      const std::size_t next = owner.next;
      if (n - next < 10) throw InvalidInput("Truncated DNS record");
      const std::uint16_t type = be16(p, next);
      const bool live = be16(p, next + 4) != 0 || be16(p, next + 6) != 0;
      const std::size_t data = next + 10;
      const std::size_t end = data + be16(p, next + 8);
      if (end > n) throw InvalidInput("Truncated DNS data");
      std::string value;
      bool has_value = true;
      bool within = owner.text.has_value();
      if (type == TYPE_A && end - data == 4) {
        value = std::to_string(p[data]) + "." + std::to_string(p[data + 1]) + "." +
                std::to_string(p[data + 2]) + "." + std::to_string(p[data + 3]);
      } else if (type == TYPE_PTR) {
        const auto target = plain_name(p, data, false).text;
        within = within && target;
        value = target.value_or("");
      } else if (type == TYPE_SRV && end - data >= 7) {
        const auto target = plain_name(p, data + 6, false).text;
        within = within && target;
        value = std::to_string(be16(p, data + 4)) + " " + target.value_or("");
      } else if (type == TYPE_TXT) {
        std::size_t strings = 0;
        for (std::size_t t = data; t < end; t += 1 + p[t], ++strings) {
          if (t + 1 + p[t] > end) throw InvalidInput("Truncated TXT record");
        }
        value = std::to_string(strings) + " strings";
      } else {
        has_value = false;
      }
      if (has_value && live && within) out.push_back(*owner.text + " " + std::to_string(type) + " " + value);
      at = end;
    }
  } catch (const InvalidInput& e) {
    return {std::string("error ") + e.what()};
  }
  return out;
}

std::string describe(const ObservedRecord& r) {
  std::string value;
  if (const auto* quad = std::get_if<std::string>(&r.value)) value = *quad;
  if (const auto* name = std::get_if<DnsName>(&r.value)) value = name->text();
  if (const auto* srv = std::get_if<SrvValue>(&r.value))
    value = std::to_string(srv->port) + " " + srv->target.text();
  if (const auto* strings = std::get_if<std::vector<std::string>>(&r.value)) {
    value = std::to_string(strings->size()) + " strings";
  }
  return r.owner.text() + " " + std::to_string(r.type) + " " + value;
}

}  // namespace
}  // namespace lumivane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumivane;
  const std::span<const std::uint8_t> packet(data, size);
  std::vector<std::string> got;
  std::vector<ObservedRecord> kept;
  try {
    kept = records(packet);
    for (const auto& r : kept) got.push_back(describe(r));
  } catch (const InvalidInput& e) {
    got = {std::string("error ") + e.what()};
  }
  const auto want = plain_walk(packet);
  if (got != want) {
    for (const auto& g : got) std::fprintf(stderr, "reader: %s\n", g.c_str());
    for (const auto& w : want) std::fprintf(stderr, "plain:  %s\n", w.c_str());
  }
  check(got == want, "records and the plain walk disagree");

  // Addresses from these records twice over must be those of one copy: sorted, no repeats.
  std::vector<ObservedRecord> twice = kept;
  twice.insert(twice.end(), kept.begin(), kept.end());
  const auto addresses = dpro_addresses(kept);
  check(dpro_addresses(twice) == addresses, "addresses depend on repeated records");
  for (std::size_t i = 1; i < addresses.size(); ++i)
    check(addresses[i - 1] != addresses[i], "repeated address");

  // The window keeps what names devices: the same addresses, while it has room.
  AnswerWindow window;
  window.add(kept);
  window.add(kept);
  check(window.size() <= MAX_WINDOW_RECORDS, "the window outgrew its bound");
  if (window.size() < MAX_WINDOW_RECORDS)
    check(window.addresses() == addresses, "the window's addresses differ");
  return 0;
}
