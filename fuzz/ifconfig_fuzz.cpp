// Any ifconfig text: the parser returns interfaces whose names and addresses stand in the
// text, never the loopback address, each (name, address) pair once; the same text always
// gives the same list, and its JSON form carries exactly these records.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ui/controller/network_interfaces.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumivane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto found = parse_ifconfig(text);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const NetworkInterface& rec = found[i];
    check(!rec.name.empty() && text.find(rec.name) != std::string_view::npos, "name not in the text");
    check(rec.ip != "127.0.0.1", "the loopback address");
    check(rec.ip.find('.') != std::string::npos && text.find(rec.ip) != std::string_view::npos,
          "address not in the text");
    check(rec.name.find(':') == std::string::npos && rec.name.find('\n') == std::string::npos, "name with a colon");
    if (!rec.mac.empty()) check(text.find(rec.mac) != std::string_view::npos, "mac not in the text");
    if (!rec.netmask.empty()) check(text.find(rec.netmask) != std::string_view::npos, "netmask not in the text");
    for (std::size_t j = 0; j < i; ++j) {
      check(found[j].name != rec.name || found[j].ip != rec.ip, "repeated (name, address)");
    }
  }
  check(parse_ifconfig(text) == found, "not deterministic");
  const Json json = interfaces_json(found);
  check(json.size() == found.size(), "JSON form size");
  for (std::size_t i = 0; i < found.size(); ++i) {
    check(json[i]["name"] == found[i].name && json[i]["ip"] == found[i].ip, "JSON form record");
  }
  return 0;
}
