#pragma once
// The one door between the page and the service: builds the answer to one request from its
// head and body. It touches no socket and keeps no state between requests.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "ui/common/json.hpp"
#include "ui/run/event_stream.hpp"
#include "ui/run/http_message.hpp"

namespace lumivane {

class ControllerService;
class PresetStore;
class StageAccess;
struct PairedDevice;

// Where a handler stands towards phones and tablets: not at all, as the loopback listener
// that carries the panel's routes, or as the LAN listener itself.
enum class LanSide { none, panel, listener };

// Asked of the connection when the handler needs the request body before it can answer.
struct NeedBody {
  std::size_t length;
};

class Handler {
 public:
  static constexpr std::size_t MAX_BODY = 4096;
  // The preset and settings routes carry whole lists.
  static constexpr std::size_t MAX_STORE_BODY = 512 * 1024;
  static constexpr std::chrono::seconds JOB_WAIT{60};

  // `job_wait` bounds a POST's wait for its job; only tests shorten it. Without a `store`
  // the preset and settings routes are not found.
  Handler(std::shared_ptr<ControllerService> service, std::string token, int port,
          std::filesystem::path static_root, std::chrono::milliseconds job_wait = JOB_WAIT,
          std::shared_ptr<PresetStore> store = nullptr);

  // The answer when the head alone decides it, how many body bytes to read first, or an
  // event stream for the connection to write.
  std::variant<Response, NeedBody, EventStream> on_head(const RequestHead& head) const;

  // Ends every event stream, as the server closes.
  void close_streams() const;

  // The answer to a POST whose body has been read.
  Response on_body(const RequestHead& head, const std::string& body) const;

  // The answer for a method the server does not handle.
  static Response not_implemented();

  // Takes its place towards phones and tablets; called before the server starts.
  void serve_lan(std::shared_ptr<StageAccess> lan, LanSide side);

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::chrono::milliseconds job_wait() const { return job_wait_; }
  void set_port(int port) { port_ = port; }

  static Response json(int status, const Json& body);
  static Response error(int status, const std::string& message);

 private:
  bool valid_host(const RequestHead& head) const;
  Response on_get(const RequestHead& head) const;
  // One of the page's files, by its request path.
  Response asset(std::string_view path) const;
  // `client`: the paired device asking on the LAN listener.
  Response config(const PairedDevice* client = nullptr) const;
  std::variant<Response, NeedBody, EventStream> on_lan_head(const RequestHead& head) const;
  // How many body bytes a POST brings, or the answer that refuses its size.
  std::variant<Response, NeedBody, EventStream> body_size(const RequestHead& head) const;
  // The loopback panel's actions.
  Response on_panel_post(const std::string& path, const Json& data) const;
  Response pair(const RequestHead& head, const std::string& body) const;
  // The preset and settings routes, which never wait for the device's jobs.
  Response on_store_get(const std::string& path) const;
  Response on_store_post(const std::string& path, const Json& data) const;
  std::variant<Response, NeedBody, EventStream> open_events(const PairedDevice* client = nullptr) const;
  // POST /api/recall: the plan alone for a dry run, else the recall job and its report;
  // `source` names the client in the log.
  Response recall(const Json& data, const std::string& source) const;
  // POST /api/reconnect {"action": "now" | "stop"}: the service's own attempts, hurried or
  // ended; answered with the reconnect news.
  Response reconnect(const Json& data) const;

  std::shared_ptr<ControllerService> service_;
  std::string token_;
  int port_;
  std::filesystem::path static_root_;
  std::chrono::milliseconds job_wait_;
  std::shared_ptr<PresetStore> store_;
  std::shared_ptr<StageAccess> lan_;
  LanSide lan_side_ = LanSide::none;
};

// make_handler(service, token): the handler bound to the service, the token and the page,
// and to the preset store when there is one.
std::shared_ptr<Handler> make_handler(std::shared_ptr<ControllerService> service, std::string token,
                                      std::shared_ptr<PresetStore> store = nullptr);

}  // namespace lumivane
