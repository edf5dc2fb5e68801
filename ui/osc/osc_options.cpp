/*
 * Turns the launcher's optional OSC strings into an OscOptions, or throws InvalidInput with the
 * text for the user. osc_options_from checks which options may stand together, then reads the port
 * through decimal and the networks through parse_allow_list. The resulting list is what allows
 * later tests each sender against, as host-order integers.
 */
#include "ui/osc/osc_options.hpp"

#include <string_view>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

std::optional<int> decimal(std::string_view text, int max) {
  // At most five digits keep std::stoi within int, so it cannot throw; signs, spaces and empty
  // text are refused too. Leading zeros pass: "00024" reads as 24.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int value = std::stoi(std::string(text));
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace

bool OscAllowedNetwork::contains(std::uint32_t host) const {
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask of 0 separately. For /24 the
  // shift is 8 and the mask 0xffffff00.
  const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
  return (host & mask) == address;
}

bool OscOptions::allows(std::uint32_t sender) const {
  if (allow.empty()) return true;
  for (const auto& network : allow) {
    if (network.contains(sender)) return true;
  }
  return false;
}

std::vector<OscAllowedNetwork> parse_allow_list(const std::string& text) {
  std::vector<OscAllowedNetwork> out;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    const auto slash = entry.find('/');
    const auto address = Ipv4Address::parse(entry.substr(0, slash));
    const auto prefix = slash == std::string_view::npos ? std::optional<int>(32) : decimal(entry.substr(slash + 1), 32);
    if (!address || !prefix) {
      throw InvalidInput("--osc-allow takes networks such as 192.168.1.0/24, comma-separated; not \"" +
                         std::string(entry) + "\".");
    }
    const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
    if ((address->value() & mask) != address->value()) {
      throw InvalidInput("--osc-allow: \"" + std::string(entry) + "\" has host bits set past its prefix.");
    }
    out.push_back({address->value(), *prefix});
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

std::optional<OscOptions> osc_options_from(const std::optional<std::string>& port,
                                           const std::optional<std::string>& bind,
                                           const std::optional<std::string>& allow, bool osc_built) {
  if (!port && !bind && !allow) return std::nullopt;
  if (!osc_built) {
    throw InvalidInput(
        "This build of Lumivane has no OSC: oscpack was not found when it was built. Install oscpack and "
        "build again (see the README's Show control section).");
  }
  if (!port) throw InvalidInput("--osc-bind and --osc-allow need --osc PORT.");
  OscOptions options;
  const auto number = decimal(*port, 65535);
  if (!number) throw InvalidInput("--osc takes a UDP port number 0-65535, not \"" + *port + "\".");
  options.port = static_cast<std::uint16_t>(*number);
  if (bind) {
    const auto address = Ipv4Address::parse(*bind);
    if (!address) throw InvalidInput("--osc-bind takes an IPv4 address of this machine, not \"" + *bind + "\".");
    // An empty list makes allows accept every sender, so --osc-bind must come with a list;
    // parse_allow_list never returns an empty one.
    if (!allow) {
      throw InvalidInput("--osc-bind needs --osc-allow with the networks whose senders may control Lumivane.");
    }
    options.bind = *address;
  }
  if (allow) options.allow = parse_allow_list(*allow);
  return options;
}

}  // namespace lumivane
