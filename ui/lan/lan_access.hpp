#pragma once
// Who may do what on the LAN listener, decided from the request head alone: the Host must
// name the listener; the page's files, the pairing route and the pairing POST are open;
// the panel's routes do not exist there; everything else needs a paired device's cookie; a
// device posts only to the routes it is allowed, never to the connection's, and not at all
// when paired to watch. Pure logic: no sockets, no state.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/lan/paired_devices.hpp"

namespace lumivane {

struct LanRequest {
  std::string_view method;
  std::string_view target;
  std::optional<std::string> host;
  std::optional<std::string> cookie;  // the Cookie header's value, when sent
};

enum class LanRoute {
  open,     // a page file or the pairing page: served without a credential
  pair,     // POST /api/pair
  device,   // a paired device's request, to be served as on loopback
  refused,  // answered with `status` and `message`
};

struct LanDecision {
  LanRoute route = LanRoute::refused;
  int status = 0;
  std::string message;
  std::optional<PairedDevice> device;  // for LanRoute::device
};

inline constexpr const char* INVALID_HOST = "Invalid host.";
inline constexpr const char* PAIR_FIRST = "Pair this device first.";
inline constexpr const char* WATCH_ONLY = "This device is paired to watch only.";
inline constexpr const char* NOT_FOUND = "Not found.";
inline constexpr const char* COMPUTER_ONLY = "Only the computer's own page can connect, disconnect or discover.";

// "lumivane-device-PORT": cookies are not kept apart by port, so the name is.
std::string device_cookie_name(int port);

// The value of cookie `name` in a Cookie header, when it is there.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// The loopback panel's routes: "/api/lan" and everything under "/api/lan/".
bool is_panel_route(std::string_view path);

// `find` looks up a presented credential among the paired devices.
LanDecision decide_lan_access(const LanRequest& request, std::string_view listener_host, int port,
                              const std::function<std::optional<PairedDevice>(std::string_view)>& find);

}  // namespace lumivane
