#include "ui/run/port_holder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "ui/common/text.hpp"

namespace lumivane {
namespace {

constexpr std::string_view LISTEN_STATE = "0A";

// The whole text has to be hexadecimal: empty text, a stray character or more than 32 bits gives
// nullopt, not a partial number. "1F90" gives 8080.
std::optional<std::uint32_t> hex_word(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a table's address (8 hex digits for IPv4, 32 for IPv6, each 32-bit word as the
// kernel holds it in memory) takes connections to 127.0.0.1.
bool takes_loopback(std::string_view address) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (address.size() == 8) {
    const auto word = hex_word(address);
    return word && (*word == loopback || *word == 0);
  }
  if (address.size() != 32) return false;
  std::uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    const auto word = hex_word(address.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!word) return false;
    words[i] = *word;
  }
  // The accepted IPv6 forms all start with 64 zero bits. ::1 gets past this line but matches
  // neither form below, as it takes no IPv4 connections.
  if (words[0] != 0 || words[1] != 0) return false;
  if (words[2] == 0 && words[3] == 0) return true;  // ::
  // ::ffff:127.0.0.1 and ::ffff:0.0.0.0
  return words[2] == htonl(0xffff) && (words[3] == loopback || words[3] == 0);
}

}  // namespace

std::vector<uid_t> loopback_listener_owners(std::string_view table, int port) {
  std::vector<uid_t> owners;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::vector<std::string_view> fields = split_words(table.substr(start, end - start));
    // For a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
    // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
    if (fields.size() < 8 || fields[3] != LISTEN_STATE) continue;
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    const auto local_port = hex_word(local.substr(colon + 1));
    if (!local_port || *local_port != static_cast<std::uint32_t>(port)) continue;
    if (!takes_loopback(local.substr(0, colon))) continue;
    uid_t uid = 0;
    const std::string_view uid_text = fields[7];
    const auto [uid_end, error] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    if (error != std::errc() || uid_end != uid_text.data() + uid_text.size()) continue;
    owners.push_back(uid);
  }
  return owners;
}

PortHolder loopback_port_holder([[maybe_unused]] int port) {
#ifdef __linux__
  std::vector<uid_t> owners;
  bool listed = false;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(path);
    // A system without IPv6 may lack the second table; the first still counts.
    if (!file) continue;
    listed = true;
    const std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (uid_t owner : loopback_listener_owners(table, port)) owners.push_back(owner);
  }
  if (!listed || owners.empty()) return PortHolder::unknown;
  // One foreign owner outweighs any number of this user's sockets, since the connection might
  // reach that one.
  for (uid_t owner : owners) {
    if (owner != ::geteuid()) return PortHolder::another_user;
  }
  return PortHolder::this_user;
#else
  // macOS keeps socket owners behind per-process queries; the check is skipped there.
  return PortHolder::unknown;
#endif
}

}  // namespace lumivane
