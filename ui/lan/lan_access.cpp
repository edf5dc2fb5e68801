/*
 * Decides from a request's head whether the LAN listener serves it. decide_lan_access() runs its
 * checks in a fixed order: host, panel routes, open pages, pairing, credential, then the rules for
 * posting. The first check that settles the matter gives the answer, so the order also fixes which
 * status and message a caller sees.
 */
#include "ui/lan/lan_access.hpp"

#include "ui/common/text.hpp"

namespace lumivane {
namespace {

constexpr std::string_view OPEN_PATHS[] = {"/", "/app.js", "/styles.css", "/favicon.svg", "/pair"};

// What a paired device may post: channels, presets and settings; the device's connection is
// the computer's. A POST to a route not named here is refused, whatever it would do.
enum class PostRule { control, computer_only };
struct PostRoute {
  std::string_view path;
  PostRule rule;
};
// Paths are compared whole, so a new POST route stays closed to paired devices until it has a row
// here.
constexpr PostRoute POST_ROUTES[] = {
    {"/api/set", PostRule::control},
    {"/api/refresh", PostRule::control},
    {"/api/recall", PostRule::control},
    {"/api/presets/save", PostRule::control},
    {"/api/presets/rename", PostRule::control},
    {"/api/presets/delete", PostRule::control},
    {"/api/presets/reorder", PostRule::control},
    {"/api/presets/import", PostRule::control},
    {"/api/settings", PostRule::control},
    {"/api/connect", PostRule::computer_only},
    {"/api/disconnect", PostRule::computer_only},
    {"/api/discover", PostRule::computer_only},
    {"/api/reconnect", PostRule::computer_only},
};

std::optional<PostRule> post_rule(std::string_view path) {
  for (const auto& route : POST_ROUTES) {
    if (route.path == path) return route.rule;
  }
  return std::nullopt;
}

LanDecision refuse(int status, const char* message) { return {LanRoute::refused, status, message, std::nullopt}; }

}  // namespace

std::string device_cookie_name(int port) { return "lumivane-device-" + std::to_string(port); }

// The first cookie of that name wins. Parts without "=" are skipped, and one pair of surrounding
// quotes is removed.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    const std::string_view pair = trim(header.substr(0, end));
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == name) {
      std::string_view value = trim(pair.substr(equals + 1));
      // The size test keeps a lone quote character from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool is_panel_route(std::string_view path) { return path == "/api/lan" || path.starts_with("/api/lan/"); }

LanDecision decide_lan_access(const LanRequest& request, std::string_view listener_host, int port,
                              const std::function<std::optional<PairedDevice>(std::string_view)>& find) {
  // A missing Host is refused like a wrong one.
  if (!request.host || *request.host != listener_host) return refuse(403, INVALID_HOST);
  // Every method other than GET falls under the posting rules. Only a GET target loses its query,
  // so a POST to "/api/set?x=1" matches no route.
  const bool get = request.method == "GET";
  const std::string_view path = get ? request.target.substr(0, request.target.find('?')) : request.target;
  // Comes before the credential check, so paired and unpaired devices get the same answer.
  if (is_panel_route(path)) return refuse(404, NOT_FOUND);
  if (get) {
    for (std::string_view open : OPEN_PATHS) {
      if (path == open) return {LanRoute::open, 0, "", std::nullopt};
    }
  }
  if (!get && path == "/api/pair") return {LanRoute::pair, 0, "", std::nullopt};
  std::optional<PairedDevice> device;
  if (request.cookie) {
    if (const auto credential = cookie_value(*request.cookie, device_cookie_name(port))) device = find(*credential);
  }
  // Unpaired devices get 401 even for unknown paths; only a paired one learns that a route is not
  // there.
  if (!device) return refuse(401, PAIR_FIRST);
  if (!get) {
    const auto rule = post_rule(path);
    if (!rule) return refuse(404, NOT_FOUND);
    // Tested before the role, so a view-only device that posts to /api/connect is told
    // COMPUTER_ONLY, not WATCH_ONLY.
    if (*rule == PostRule::computer_only) return refuse(403, COMPUTER_ONLY);
    if (device->role == DeviceRole::view_only) return refuse(403, WATCH_ONLY);
  }
  return {LanRoute::device, 0, "", std::move(device)};
}

}  // namespace lumivane
