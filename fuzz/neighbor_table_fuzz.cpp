// Any neighbour table text (its first line is the interface name): the reader returns valid
// addresses that stand in parentheses in the text, each once, in ascending numeric order.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/common/ipv4_address.hpp"
#include "ui/discovery/discovery.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

std::uint32_t value_of(const std::string& quad) {
  in_addr a{};
  inet_pton(AF_INET, quad.c_str(), &a);
  return ntohl(a.s_addr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view interface_name = input.substr(0, newline);
  const std::string_view text =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const auto found = lumivane::neighbor_candidates(text, interface_name);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto parsed = lumivane::Ipv4Address::parse(found[i]);
    check(parsed && parsed->text() == found[i], "not canonical dotted-quad text");
    check(text.find("(" + found[i] + ")") != std::string_view::npos, "address not in the text");
    if (i > 0) check(value_of(found[i - 1]) < value_of(found[i]), "not ascending or repeated");
  }
  return 0;
}
