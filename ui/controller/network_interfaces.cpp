/*
 * Turns the text of an ifconfig run into interface records and their JSON form. Running and
 * parsing are separate steps: the runner lets only a successful, valid UTF-8 output reach the
 * parser, which walks the lines once, gathers one block per interface and then merges repeats.
 * Nothing is kept between calls. Apart from a time-out, a failed run yields an empty list, so the
 * reported line is what tells it from a host without interfaces.
 */
#include "ui/controller/network_interfaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "ui/common/command_runner.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/text.hpp"
#include "ui/common/utf8.hpp"

namespace lumivane {
namespace {

// INTERFACE_LIST_TIMEOUT states this limit in words, so the two must change together.
constexpr std::chrono::milliseconds IFCONFIG_LIMIT{4000};

struct Block {
  std::optional<std::string> name;
  std::string mac;
  std::optional<std::string> ip;
  std::string mask;
};

void close_block(const Block& b, std::vector<NetworkInterface>& out) {
  // A block without a dotted address is dropped, and so is the empty one that exists before the
  // first header line.
  if (b.name && !b.name->empty() && b.ip && *b.ip != "127.0.0.1") {
    out.push_back({*b.name, *b.ip, b.mask, b.mac});
  }
}

}  // namespace

std::vector<NetworkInterface> parse_ifconfig(std::string_view text) {
  std::vector<NetworkInterface> found;
  Block block;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only an interface's first line starts in column one, as in "en0: flags=..."; that line ends
    // the block before it and opens the next with the name up to the first colon.
    if (!line.empty() && !is_blank(line.front())) {
      close_block(block, found);
      std::size_t colon = line.find(':');
      block = Block{std::string(colon == std::string_view::npos ? line : line.substr(0, colon)), {}, {}, {}};
    }
    std::string_view body = trim(line);
    if (body.starts_with("ether ")) {
      auto tokens = split_words(body);
      if (tokens.size() >= 2) block.mac = std::string(tokens[1]);
    } else if (body.starts_with("inet ")) {
      // The space keeps "inet6" lines out, so only IPv4 addresses are read.
      auto tokens = split_words(body);
      if (tokens.size() >= 2) {
        if (tokens[1].find('.') != std::string_view::npos) block.ip = std::string(tokens[1]);
        auto it = std::find(tokens.begin(), tokens.end(), "netmask");
        if (it != tokens.end() && it + 1 != tokens.end()) block.mask = std::string(*(it + 1));
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // No header follows the last interface, so it is closed here.
  close_block(block, found);

  // Each (name, ip) once, at its first position, with the netmask and mac of its last.
  std::vector<NetworkInterface> unique;
  for (const auto& rec : found) {
    auto it = std::find_if(unique.begin(), unique.end(),
                           [&](const NetworkInterface& u) { return u.name == rec.name && u.ip == rec.ip; });
    if (it == unique.end()) {
      unique.push_back(rec);
    } else {
      it->netmask = rec.netmask;
      it->mac = rec.mac;
    }
  }
  return unique;
}

std::vector<NetworkInterface> get_mac_interfaces(const LineSink& report) {
  const auto failed = [&report](std::string_view error) {
    report_lines(report, {"ERROR running ifconfig: " + std::string(error)});
  };
  CommandResult result;
  try {
    result = run_command({"ifconfig"}, IFCONFIG_LIMIT);
  } catch (const CommandTimeout& e) {
    // An empty list would be taken for a host without interfaces, so the caller hears that
    // the list could not be read in time.
    failed(e.what());
    throw CommandTimeout(INTERFACE_LIST_TIMEOUT, std::current_exception());
  } catch (const std::exception& e) {
    failed(e.what());
    return {};
  }
  if (result.exit_status != 0) {
    failed(fmt::format("ifconfig ended with exit status {}", result.exit_status));
    return {};
  }
  // Checked before parsing because the strings go on into JSON, which must be UTF-8 text.
  if (!is_valid_utf8(result.output)) {
    failed("its output is not valid UTF-8 text");
    return {};
  }
  return parse_ifconfig(result.output);
}

Json interfaces_json(const std::vector<NetworkInterface>& list) {
  Json array = Json::array();
  for (const auto& rec : list) {
    Json item = Json::object();
    item["name"] = rec.name;
    item["ip"] = rec.ip;
    item["netmask"] = rec.netmask;
    item["mac"] = rec.mac;
    array.push_back(std::move(item));
  }
  return array;
}

Json interfaces(const LineSink& report) {
  return interfaces_json(get_mac_interfaces(report));
}

}  // namespace lumivane
