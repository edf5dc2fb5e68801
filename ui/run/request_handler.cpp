/*
 * Decides what each HTTP request may do and builds its answer. A request passes in two steps:
 * on_head judges the head alone and returns a finished answer, an event stream or the number of
 * body bytes to read; on_body then parses the JSON and passes it to the store, the LAN panel or
 * the controller service. A handler on the LAN side asks StageAccess about the client at both
 * steps. Exceptions from that work become JSON errors, mostly through failure_answer. Connection
 * threads share one handler, so changing state is kept in the service, the store and StageAccess.
 */
#include "ui/run/request_handler.hpp"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <tuple>

#include "ui/backend/controller_service.hpp"
#include "ui/backend/preset_list.hpp"
#include "ui/backend/preset_store.hpp"
#include "ui/backend/recall_request.hpp"
#include "ui/common/clock.hpp"
#include "ui/backend/stored_recall.hpp"
#include "ui/common/command_runner.hpp"
#include "ui/common/durable_file.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/name_rule.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/common/paths.hpp"
#include "ui/common/text.hpp"
#include "ui/common/token.hpp"
#include "ui/controller/network_interfaces.hpp"
#include "ui/lan/lan_access.hpp"
#include "ui/lan/stage_access.hpp"

namespace lumivane {
namespace {

// The page gets its token from /api/config, so one that holds an outdated token recovers by
// loading again.
constexpr const char* RELOAD = "Reload this local control page and try again.";
constexpr const char* TIMEOUT_TEXT =
    "The device is taking longer than expected. Check its connection before retrying.";

struct Asset {
  const char* path;
  const char* file;
};
// The complete set of files served. asset() compares the request's path with this table and never
// joins it to static_root_, so a path such as /../x finds nothing.
constexpr Asset ASSETS[] = {
    {"/", "index.html"}, {"/app.js", "app.js"}, {"/styles.css", "styles.css"}, {"/favicon.svg", "favicon.svg"}};

std::string media_type(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The body length a POST announces: one decimal integer with an optional sign and white
// space around it; none counts as 0. Repeated headers must agree, or the body is ambiguous.
long long content_length(const RequestHead& head) {
  // Stays unset until the first header, so a first value of 0 still conflicts with a later 5.
  std::optional<long long> length;
  for (const std::string& field : head.header_values("Content-Length")) {
    std::string_view digits = trim(field);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      throw InvalidInput("Content-Length must be a whole number.");
    }
    long long value = 0;
    // A value above 1'000'000'000'000 takes no more digits, so the result is at most
    // 10'000'000'000'009 and a long run of digits cannot overflow.
    for (char c : digits) value = value > 1'000'000'000'000LL ? value : value * 10 + (c - '0');
    if (negative) value = -value;
    if (length && *length != value) throw InvalidInput("Conflicting Content-Length headers.");
    length = value;
  }
  // The 0 for a missing header is refused by body_size, so a POST without a length never gets to
  // on_body.
  return length.value_or(0);
}

// Where a change came from, for the log: the command line says so; anything else is the page.
std::string change_source(const RequestHead& head) {
  const auto named = head.header("X-Lumivane-Source");
  // Any value but "cli" becomes "page", so the header's own text does not reach the log. For a
  // paired device on_body puts the device's name in its place.
  return named && *named == "cli" ? "cli" : "page";
}

// /api/presets matches by itself or with a further segment, so /api/presetsx does not. Both the
// body limit and the dispatch use this test, which keeps them in agreement.
bool is_store_route(const std::string& path) {
  return path == "/api/presets" || path.starts_with("/api/presets/") || path == "/api/settings";
}

// The revision goes out with the list because the client has to send it back with its next change,
// where it shows whether the edit was made against a stale list.
Json presets_body(const StoredPresets& stored) {
  Json body = Json::object();
  body["revision"] = stored.revision;
  body["presets"] = to_json(stored.presets);
  if (!stored.notice.empty()) body["notice"] = stored.notice;
  return body;
}

Json settings_body(const StoredSettings& stored) {
  Json body = Json::object();
  body["revision"] = stored.revision;
  body["settings"] = to_json(stored.settings);
  if (!stored.notice.empty()) body["notice"] = stored.notice;
  return body;
}

std::int64_t request_revision(const Json& data) {
  const Json& revision = member_or_null(data, "revision");
  // 3 passes; 3.0, "3" and -1 are refused, and so is a missing member, which arrives as null.
  if (!revision.is_number_integer() || revision.get<std::int64_t>() < 0) {
    throw InvalidInput("revision must be a whole number.");
  }
  return revision.get<std::int64_t>();
}

std::string request_text(const Json& data, const char* member) {
  const Json& value = member_or_null(data, member);
  if (!value.is_string()) throw InvalidInput(std::string(member) + " must be text.");
  return value.get<std::string>();
}

// The request as the LAN listener's rules read it; several Cookie headers count as one.
LanRequest lan_request(const RequestHead& head) {
  LanRequest request{head.method, head.target, head.header("Host"), std::nullopt};
  for (const std::string& value : head.header_values("Cookie")) {
    // Two headers a=1 and b=2 become "a=1; b=2", the form one Cookie header would have.
    request.cookie = request.cookie ? *request.cookie + "; " + value : value;
  }
  return request;
}

std::string request_id(const Json& data) {
  const Json& id = member_or_null(data, "id");
  if (!id.is_string()) throw InvalidInput("id must be text.");
  return id.get<std::string>();
}

DeviceRole request_role(const Json& value) {
  const auto role = value.is_string() ? role_from_text(value.get<std::string>()) : std::nullopt;
  if (!role) throw InvalidInput("role must be \"control\" or \"view only\".");
  return *role;
}

// The status and "error" text a job's failure is answered with.
std::pair<int, std::string> failure_answer(const std::exception& e) {
  // Matching is by dynamic_cast, so a derived type gets its base's status. A timeout's own message
  // is replaced by the fixed text, and whatever matches none of the three is a 409 with its own
  // message.
  if (dynamic_cast<const InvalidInput*>(&e)) return {400, message_of(e)};
  if (dynamic_cast<const NoSuchDevice*>(&e)) return {404, message_of(e)};
  if (dynamic_cast<const TimeoutError*>(&e)) return {504, TIMEOUT_TEXT};
  return {409, message_of(e)};
}

// A reader's message as a sentence after `lead`: "Not saved: preset 1 “A”: ...".
[[noreturn]] void refuse_as(const char* lead, const InvalidInput& e, const char* subject = nullptr) {
  // The name rule reads the same wherever a name is given.
  if (dynamic_cast<const RefusedNameCharacter*>(&e)) throw RefusedNameCharacter();
  std::string why = message_of(e);
  // Some messages begin with the verb and need a subject. With the lead "Nothing was imported" and
  // the subject "the document", a message "has no list" would read "Nothing was imported: the
  // document has no list."
  const bool verb_first = why.starts_with("is ") || why.starts_with("has ") || why.starts_with("holds ");
  if (subject && verb_first) why = std::string(subject) + " " + why;
  throw InvalidInput(std::string(lead) + ": " + why + ".");
}

// Whether `data`, posted to the settings route, would change how the device is reached: the
// interface, the address, or whether it is connected to again by itself.
bool changes_connection(const StoreSettings& stored, const Json& data) {
  StoreSettings wanted;
  try {
    wanted = settings_from_json(member_or_null(data, "settings"));
  } catch (const InvalidInput&) {
    return false;  // refused on the way as malformed
  }
  // A device may send the whole settings back as long as these members equal the stored ones;
  // differences in other settings do not count here.
  return wanted.interface != stored.interface || wanted.device != stored.device ||
         wanted.connected != stored.connected || wanted.auto_reconnect != stored.auto_reconnect;
}

}  // namespace

// The port may still be 0, as make_handler passes it. HttpServer's constructor calls set_port once
// the socket is bound, and valid_host depends on that number, so requests have to wait until then.
Handler::Handler(std::shared_ptr<ControllerService> service, std::string token, int port,
                 std::filesystem::path static_root, std::chrono::milliseconds job_wait,
                 std::shared_ptr<PresetStore> store)
    : service_(std::move(service)),
      token_(std::move(token)),
      port_(port),
      static_root_(std::move(static_root)),
      job_wait_(job_wait),
      store_(std::move(store)) {}

std::shared_ptr<Handler> make_handler(std::shared_ptr<ControllerService> service, std::string token,
                                      std::shared_ptr<PresetStore> store) {
  return std::make_shared<Handler>(std::move(service), std::move(token), 0, static_dir(), Handler::JOB_WAIT,
                                   std::move(store));
}

Response Handler::json(int status, const Json& body) { return Response{status, "application/json", dump_json(body)}; }

Response Handler::error(int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  return json(status, body);
}

Response Handler::not_implemented() { return error(501, "Unsupported method."); }

// Has to be called before serving starts, as nothing here guards these two members against the
// connection threads that read them. A null `lan` forces the side to none, so code that finds the
// side set to panel or listener may dereference lan_.
void Handler::serve_lan(std::shared_ptr<StageAccess> lan, LanSide side) {
  lan_ = std::move(lan);
  lan_side_ = lan_ ? side : LanSide::none;
}

bool Handler::valid_host(const RequestHead& head) const {
  auto host = head.header("Host");
  if (!host) return false;
  if (lan_side_ == LanSide::listener) return *host == lan_->host();
  const std::string port = std::to_string(port_);
  return *host == "127.0.0.1:" + port || *host == "localhost:" + port;
}

// Runs before the body is read, so a refused POST is answered from its head. The type returned
// tells serve_connection what comes next: write a Response, pump an EventStream, or read
// NeedBody::length bytes and call on_body.
std::variant<Response, NeedBody, EventStream> Handler::on_head(const RequestHead& head) const {
  if (lan_side_ == LanSide::listener) return on_lan_head(head);
  if (head.method == "GET") {
    // With a wrong host no stream is opened; the request goes on to on_get, which answers 403.
    if (valid_host(head) && head.target.substr(0, head.target.find('?')) == "/api/events") return open_events();
    return on_get(head);
  }
  if (head.method != "POST") return not_implemented();

  // A GET needs no token, since /api/config is where the page gets it. on_body does not look at
  // the token again and relies on this check.
  auto token = head.header("X-DPRO-Token");
  if (!valid_host(head) || !token || !token_matches(*token, token_)) return error(403, RELOAD);
  // on_body cuts five characters off the target to get the action's name, which works only because
  // the prefix is required here.
  if (!head.target.starts_with("/api/")) return error(404, "Not found.");
  return body_size(head);
}

// decide() settles who may do what; the token is asked for in addition when a paired device posts.
// A POST that is let through without a device goes to body_size without one, and on_body, after
// deciding again, sends the pairing route to pair().
std::variant<Response, NeedBody, EventStream> Handler::on_lan_head(const RequestHead& head) const {
  if (head.method != "GET" && head.method != "POST") return not_implemented();
  const LanDecision access = lan_->decide(lan_request(head));
  if (access.route == LanRoute::refused) return error(access.status, access.message);
  // Points into the local `access`, so it is valid only during this call; what a stream keeps of
  // it has to be copied.
  const PairedDevice* client = access.device ? &*access.device : nullptr;
  if (client) lan_->seen(client->id);
  if (head.method == "GET") {
    const std::string path = head.target.substr(0, head.target.find('?'));
    // The pairing page is the page itself; it reads the code from the fragment.
    if (path == "/pair") return asset("/");
    // These two routes come before on_get because they need the client: the stream ends with its
    // pairing, and the configuration names it.
    if (client && path == "/api/events") return open_events(client);
    if (client && path == "/api/config") return config(client);
    return on_get(head);
  }
  if (client) {
    auto token = head.header("X-DPRO-Token");
    if (!token || !token_matches(*token, token_)) return error(403, RELOAD);
    if (!head.target.starts_with("/api/")) return error(404, "Not found.");
  }
  return body_size(head);
}

std::variant<Response, NeedBody, EventStream> Handler::body_size(const RequestHead& head) const {
  long long length = 0;
  try {
    length = content_length(head);
  } catch (const InvalidInput& e) {
    return error(400, message_of(e));
  }
  // The store's limit applies only when there is a store; otherwise the same path gets the general
  // one.
  const std::size_t limit = store_ && is_store_route(head.target) ? MAX_STORE_BODY : MAX_BODY;
  // Negative and zero lengths are refused here, before the cast to size_t could turn a negative
  // one into a huge size.
  if (length <= 0 || length > static_cast<long long>(limit)) return error(400, "Invalid request size.");
  return NeedBody{static_cast<std::size_t>(length)};
}

Response Handler::on_get(const RequestHead& head) const {
  // Requests from the LAN listener come through here too; valid_host then compares with the LAN
  // host instead of the loopback names.
  if (!valid_host(head)) return error(403, "Invalid host.");
  // Drops the query: /api/state?x=1 becomes /api/state. Without a question mark find() returns
  // npos and substr keeps the whole target.
  const std::string path = head.target.substr(0, head.target.find('?'));
  if (path == "/api/state") return json(200, service_->snapshot());
  if (path == "/api/meters") return json(200, service_->meters());
  if (path == "/api/config") return config();
  if (store_ && is_store_route(path)) return on_store_get(path);
  // On the listener side neither /api/lan line matches, so the path falls through to asset() and
  // gets its 404.
  if (path == "/api/lan" && lan_side_ == LanSide::panel) return json(200, lan_->panel());
  // The page asks on every load; without LAN access that is an answer, not a missing route.
  if (path == "/api/lan" && lan_side_ == LanSide::none) return json(200, Json{{"enabled", false}});
  return asset(path);
}

Response Handler::asset(std::string_view path) const {
  for (const auto& asset : ASSETS) {
    if (path != asset.path) continue;
    const auto file = static_root_ / asset.file;
    std::ifstream in(file, std::ios::binary);
    if (!in) return error(404, "Not found.");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return error(500, "The page file could not be read.");
    return Response{200, media_type(file), std::move(bytes)};
  }
  return error(404, "Not found.");
}

std::variant<Response, NeedBody, EventStream> Handler::open_events(const PairedDevice* client) const {
  // A device on the network ends its own oldest stream first, and never takes the slots kept
  // for the computer's page.
  if (client) lan_->make_room(client->id);
  // Computer and network subscribers are told apart so that the publisher can keep slots for the
  // computer. A null result means no slot, which is answered 503 before any event is sent.
  auto subscription = service_->publisher().subscribe(client ? Subscriber::lan : Subscriber::loopback);
  if (!subscription) return error(503, "Too many event streams are open. Close another page and try again.");
  EventStream stream{service_, subscription};
  if (client) {
    stream.holder = lan_->watch(client->id, subscription);
    // Captures the shared pointer and a copy of the id, because `client` points into on_lan_head's
    // local variable and the stream is pumped after that call has returned.
    stream.still_paired = [lan = lan_, id = client->id] { return lan->paired(id); };
  }
  // Set on the panel side only, so a network device's stream is given no way to read the panel.
  if (lan_side_ == LanSide::panel) stream.lan_body = [lan = lan_] { return lan->panel(); };
  return stream;
}

// server_close and the server's destructor both call this, so it has to be harmless a second time.
// It closes the service's publisher, which any other handler on the same service shares.
void Handler::close_streams() const { service_->publisher().close(); }

Response Handler::config(const PairedDevice* client) const {
  Json body = Json::object();
  // The launcher's existing_ui recognises a running instance by this text together with `demo`
  // below; a change here would make it report the port as occupied by another app.
  body["app_id"] = "lumivane-ui";
  body["token"] = token_;
  try {
    body["interfaces"] = interfaces(print_lines);
  } catch (const CommandTimeout& e) {
    // The page learns why it got no list.
    return error(504, message_of(e));
  }
  body["demo"] = service_->demo();
  if (client) {
    Json about = Json::object();
    about["id"] = client->id;
    about["name"] = client->name;
    about["role"] = role_text(client->role);
    body["client"] = std::move(about);
  }
  return json(200, body);
}

// Expects a head that on_head has already let through. Panel, store, recall and reconnect routes
// are picked out in turn, and whatever remains is taken as the name of an action for the service.
Response Handler::on_body(const RequestHead& head, const std::string& body) const {
  std::string source = change_source(head);
  if (lan_side_ == LanSide::listener) {
    // Decided again: the device may have been revoked while its body came.
    const LanDecision access = lan_->decide(lan_request(head));
    if (access.route == LanRoute::refused) return error(access.status, access.message);
    if (access.route == LanRoute::pair) return pair(head, body);
    // Relies on decide() giving a device with any route that is neither refused nor pairing; a new
    // kind of route without one needs its own branch above.
    source = access.device->name;
  }
  try {
    Json data = parse_json_text(body);
    if (!data.is_object()) throw InvalidInput("Expected a JSON object.");
    if (lan_side_ == LanSide::panel && is_panel_route(head.target)) return on_panel_post(head.target, data);
    // Has to stand before the store route, which would otherwise save a connection change sent by
    // a network device. The comparison is with the settings stored now, not with those the client
    // last saw.
    if (lan_side_ == LanSide::listener && store_ && head.target == "/api/settings" &&
        changes_connection(store_->settings().settings, data)) {
      return error(403, COMPUTER_ONLY);
    }
    if (store_ && is_store_route(head.target)) return on_store_post(head.target, data);
    if (head.target == "/api/recall") return recall(data, source);
    if (head.target == "/api/reconnect") return reconnect(data);
    // Removes "/api/", five characters, so /api/x submits the action x.
    const std::string action = head.target.substr(5);
    auto future = service_->submit(action, std::move(data), source);
    // Only the waiting ends at job_wait_. Nothing here withdraws the job, so it may still take
    // effect after the client has been answered 504.
    if (future.wait_for(job_wait_) != std::future_status::ready) throw TimeoutError(TIMEOUT_TEXT);
    // Rethrows whatever the job threw, for the catch below to turn into a status; the snapshot is
    // taken only after success.
    future.get();
    return json(200, service_->snapshot());
  } catch (const std::exception& e) {
    const auto [status, message] = failure_answer(e);
    return error(status, message);
  }
}

// Runs inside on_body's try, so an InvalidInput or NoSuchDevice thrown here is answered there with
// 400 or 404.
Response Handler::on_panel_post(const std::string& path, const Json& data) const {
  if (path == "/api/lan/code") {
    const DeviceRole role = request_role(member_or_null(data, "role"));
    try {
      return json(200, lan_->mint(role));
    } catch (const Failure& e) {
      return error(409, message_of(e));
    }
  }
  if (path == "/api/lan/pairing") {
    const Json& open = member_or_null(data, "open");
    if (!open.is_boolean()) throw InvalidInput("open must be true or false.");
    return json(200, lan_->set_pairing(open.get<bool>()));
  }
  if (path == "/api/lan/device") {
    const std::string id = request_id(data);
    // A missing or null member leaves its optional empty, so a request can carry a new name
    // without a role, or a role without a name.
    std::optional<std::string> name;
    if (const Json& given = member_or_null(data, "name"); !given.is_null()) {
      if (!given.is_string()) throw InvalidInput("The name must be text.");
      name = checked_device_name(given.get<std::string>());
    }
    std::optional<DeviceRole> role;
    if (const Json& given = member_or_null(data, "role"); !given.is_null()) role = request_role(given);
    return json(200, lan_->change_device(id, name, role));
  }
  if (path == "/api/lan/revoke") return json(200, lan_->revoke(request_id(data)));
  return error(404, "Not found.");
}

// Needs a try of its own because on_body calls it before entering its own; without it, a malformed
// body would throw out of the handler.
Response Handler::pair(const RequestHead& head, const std::string& body) const {
  try {
    const Json data = parse_json_text(body);
    if (!data.is_object()) throw InvalidInput("Expected a JSON object.");
    // The peer address was read from the socket by serve_connection, not from a header, and is
    // empty when it could not be told.
    auto answer = lan_->pair(head.peer, data, head.header("User-Agent").value_or(""));
    Response response = json(answer.status, answer.body);
    // The browser returns this cookie with later requests, where lan_request passes it to
    // decide().
    if (!answer.set_cookie.empty()) response.headers.emplace_back("Set-Cookie", std::move(answer.set_cookie));
    return response;
  } catch (const std::exception& e) {
    const auto [status, message] = failure_answer(e);
    return error(status, message);
  }
}

// Edit paths such as /api/presets/save count as store routes but have nothing to read, so a GET
// for them ends in the 404 at the bottom. Callers check store_ first.
Response Handler::on_store_get(const std::string& path) const {
  try {
    if (path == "/api/presets") return json(200, presets_body(store_->presets()));
    if (path == "/api/settings") return json(200, settings_body(store_->settings()));
  } catch (const UnfitStoreFile& e) {
    return error(409, message_of(e));
  }
  return error(404, "Not found.");
}

// Each preset route only checks its input and builds `edit`, a function from the old list to the
// new one. change_presets gets it along with the client's revision, so the edit works on the list
// the store hands it, not on a copy read here earlier. Settings take the shorter path and return
// on their own.
Response Handler::on_store_post(const std::string& path, const Json& data) const {
  // Kept outside the try because the last catch uses it to choose which current content to send
  // back.
  const bool settings = path == "/api/settings";
  try {
    const std::int64_t revision = request_revision(data);
    if (settings) {
      StoreSettings wanted;
      try {
        wanted = settings_from_json(member_or_null(data, "settings"));
      } catch (const InvalidInput& e) {
        refuse_as("Not saved", e);
      }
      const StoredSettings stored = store_->change_settings(revision, std::move(wanted));
      // Reconnecting is changed and the open streams are told only after the store has taken the
      // change, so a refused save has neither effect. The value comes from what was stored, not
      // from the request.
      service_->set_auto_reconnect(stored.settings.auto_reconnect);
      service_->publisher().publish_store(StoreFile::settings, stored.revision);
      return json(200, settings_body(stored));
    }
    PresetStore::PresetEdit edit;
    if (path == "/api/presets/save") {
      Preset preset;
      try {
        preset = preset_from_json(member_or_null(data, "preset"), "the preset");
      } catch (const InvalidInput& e) {
        refuse_as("Not saved", e);
      }
      const Json& replace = member_or_null(data, "replace");
      if (!replace.is_null() && !replace.is_boolean()) throw InvalidInput("replace must be true or false.");
      // Here `replace` is null, true or false, and null counts as false, so leaving it out never
      // asks for a replacement.
      edit = [preset = std::move(preset), replace = replace.is_boolean() && replace.get<bool>()](std::vector<Preset> list) {
        return save_preset(std::move(list), preset, replace);
      };
    } else if (path == "/api/presets/rename") {
      std::string name = request_text(data, "name");
      std::string new_name;
      try {
        new_name = checked_preset_name(member_or_null(data, "new_name"), "the new name");
      } catch (const InvalidInput& e) {
        refuse_as("Not renamed", e);
      }
      edit = [name = std::move(name), new_name = std::move(new_name)](std::vector<Preset> list) {
        return rename_preset(std::move(list), name, new_name);
      };
    } else if (path == "/api/presets/delete") {
      // The name is read while the edit is being built, so a missing one throws before the store
      // is asked for anything.
      edit = [name = request_text(data, "name")](std::vector<Preset> list) { return delete_preset(std::move(list), name); };
    } else if (path == "/api/presets/reorder") {
      const Json& names = member_or_null(data, "names");
      if (!names.is_array()) throw InvalidInput("names must be a list of preset names.");
      std::vector<std::string> order;
      for (const Json& name : names) {
        if (!name.is_string()) throw InvalidInput("names must be a list of preset names.");
        order.push_back(name.get<std::string>());
      }
      edit = [order = std::move(order)](std::vector<Preset> list) { return reorder_presets(std::move(list), order); };
    } else if (path == "/api/presets/import") {
      // The document is read in full before the edit exists, so one that the reader refuses leaves
      // the list untouched.
      std::vector<Preset> found;
      try {
        found = presets_from_document(member_or_null(data, "document"));
      } catch (const InvalidInput& e) {
        refuse_as("Nothing was imported", e, "the document");
      }
      edit = [found = std::move(found)](std::vector<Preset> list) { return import_presets(std::move(list), found); };
    } else {
      return error(404, "Not found.");
    }
    // The single point where preset edits reach the store. If it throws, the publish below is
    // skipped and the streams announce no revision that was not stored.
    const StoredPresets stored = store_->change_presets(revision, edit);
    service_->publisher().publish_store(StoreFile::presets, stored.revision);
    return json(200, presets_body(stored));
  } catch (const InvalidInput& e) {
    return error(400, message_of(e));
  } catch (const UnfitStoreFile& e) {
    // There is no current list to give beside it.
    return error(409, message_of(e));
  } catch (const std::exception& e) {
    // A stale revision, a name that clashes or a folder that cannot be written: the client
    // gets the current list beside the reason.
    Json body = settings ? settings_body(store_->settings()) : presets_body(store_->presets());
    // The members of a normal answer are laid beside "error", so the client also gets the current
    // revision and can try again with it.
    Json answer = Json::object();
    answer["error"] = message_of(e);
    for (auto& [key, value] : body.items()) answer[key] = value;
    return json(409, answer);
  }
}

Response Handler::reconnect(const Json& data) const {
  // Comparing null or a number with text is simply false, so a missing action ends in the last
  // branch as a 400.
  const Json& action = member_or_null(data, "action");
  ControllerService::ReconnectOrder order;
  if (action == "now") {
    order = ControllerService::ReconnectOrder::now;
  } else if (action == "stop") {
    order = ControllerService::ReconnectOrder::stop;
  } else {
    throw InvalidInput("action must be \"now\" or \"stop\".");
  }
  return json(200, to_json(service_->reconnect(order), wall_now()));
}

// Starts from the standing order and lays the request's own choices over it. A dry run ends with
// the preview; otherwise the order is submitted and waited for, and the answer joins the report
// with a fresh snapshot.
Response Handler::recall(const Json& data, const std::string& source) const {
  const RecallRequest request = recall_request_from_json(data);
  RecallOrder order = standing_order(store_.get());
  order.phantom_agreed = request.phantom_agreed;
  // The sequence matters: a control named in both lists is first cleared and then set, so include
  // wins.
  for (std::size_t control : request.leave_out) order.choice.ticks[control] = false;
  for (std::size_t control : request.include) order.choice.ticks[control] = true;
  if (const auto* name = std::get_if<std::string>(&request.target)) {
    order.target = preset_named(store_.get(), *name);
  } else {
    order.target = values_of(std::get<PresetValues>(request.target));
  }

  if (request.dry_run) {
    const RecallModel model = service_->preview_recall(order);
    // A plan that cannot be made is thrown, so the client gets an error and not an empty plan that
    // looks like nothing to do.
    if (!model.plan_error.empty()) throw Failure(model.plan_error);
    Json plan = Json::array();
    for (const RecallStep& step : model.steps) plan.push_back(to_json(step));
    Json rows = Json::array();
    for (const RecallRow& row : model.rows) rows.push_back(to_json(row));
    Json body = Json::object();
    body["plan"] = std::move(plan);
    body["rows"] = std::move(rows);
    return json(200, body);
  }

  auto ticket = service_->submit_recall(std::move(order), source);
  // As with other actions, only the waiting ends: the submitted recall may go on, and the client
  // gets the 504 without a report.
  if (ticket.done.wait_for(job_wait_) != std::future_status::ready) throw TimeoutError(TIMEOUT_TEXT);
  int status = 200;
  std::optional<std::string> failure;
  try {
    ticket.done.get();
  } catch (const std::exception& e) {
    // A failure before the plan was made is answered as a set's would be.
    if (!ticket.report->planned) throw;
    // Once a plan existed, some steps may have been carried out before the failure, so the error
    // travels together with the report and the state instead of replacing them.
    std::tie(status, failure) = failure_answer(e);
  }
  Json body = Json::object();
  if (failure) body["error"] = *failure;
  // The report is turned into JSON only after `done` became ready; reading it earlier could catch
  // it while the job still fills it in.
  Json report = to_json(*ticket.report);
  for (auto& [key, value] : report.items()) body[key] = std::move(value);
  body["state"] = service_->snapshot();
  return json(status, body);
}

}  // namespace lumivane
