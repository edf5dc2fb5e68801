// Any bytes as one HTTP request, read the way a connection thread reads it and answered by
// the real handler with a demo service behind it: every answer is a documented status with
// a JSON body of plain ASCII, error bodies carry one "error" string, a POST's body length is
// the one a plain reading of the Content-Length rule gives (or a 400), and a finished POST
// leaves the service idle.

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>

#include "ui/backend/controller_service.hpp"
#include "ui/common/json.hpp"
#include "ui/run/http_message.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {
namespace {

// A fixed token and port, so that seeds can pass the guards and reach the service.
constexpr const char* TOKEN = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr int PORT = 8767;

std::shared_ptr<ControllerService> service;
std::shared_ptr<Handler> handler;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

void close_service() {
  handler.reset();
  if (service) service->close();
  service.reset();
}

void check_answer(const Response& r) {
  const bool documented = r.status == 200 || r.status == 400 || r.status == 403 || r.status == 404 ||
                          r.status == 409 || r.status == 501;
  check(documented, "undocumented status (a 504 here means a demo job took 60 s)");
  check(serialize_response(r, "fuzz", "date").size() > r.body.size(), "serialised answer");
  if (r.content_type != "application/json") {
    check(r.status == 200, "an asset answer that is not 200");
    return;
  }
  for (unsigned char c : r.body) check(c < 0x80, "JSON answer with non-ASCII bytes");
  const Json body = parse_json_text(r.body);
  check(body.is_object(), "JSON answer that is not an object");
  if (r.status == 200) return;
  check(body.size() == 1 && body.contains("error") && body["error"].is_string(), "error body shape");
  const std::string message = body["error"];
  check(!message.empty(), "empty error message");
  if (r.status == 403) {
    check(message == "Invalid host." || message == "Reload this local control page and try again.", "403 text");
  }
  if (r.status == 404) check(message == "Not found.", "404 text");
  if (r.status == 501) check(message == "Unsupported method.", "501 text");
}

// The body length of a POST that passed its guards by a plain reading of the rule: each
// Content-Length one decimal integer with optional sign and white space, all of one value;
// nothing when they break it. Values are compared as sign and digits without leading zeros.
std::optional<std::string> plain_length(const RequestHead& head) {
  static const std::regex integer("[ \t\n\r\v\f]*([+-]?)0*([0-9]*)[ \t\n\r\v\f]*");
  std::optional<std::string> length;
  for (const auto& [name, value] : head.headers) {
    if (name.size() != 14 || strncasecmp(name.c_str(), "Content-Length", 14) != 0) continue;
    std::smatch m;
    if (!std::regex_match(value, m, integer) || (m[2].length() == 0 && value.find('0') == std::string::npos)) {
      return std::nullopt;
    }
    const std::string digits = m[2].length() == 0 ? "0" : m[2].str();
    const std::string normal = (digits == "0" || m[1] != "-" ? "" : "-") + digits;
    if (length && *length != normal) return std::nullopt;
    length = normal;
  }
  return length.value_or("0");
}

// What the head alone must lead to for a POST past its guards, by the plain reading above.
void check_length(const RequestHead& head, const std::variant<Response, NeedBody, EventStream>& first) {
  const auto host = head.header("Host");
  const auto token = head.header("X-DPRO-Token");
  const bool guarded = head.method == "POST" && host && (*host == "127.0.0.1:8767" || *host == "localhost:8767") &&
                       token && *token == TOKEN && head.target.starts_with("/api/");
  if (!guarded) return;
  const std::optional<std::string> length = plain_length(head);
  const bool in_range = length && length->front() != '-' && *length != "0" && length->size() <= 4 &&
                        std::stoi(*length) <= static_cast<int>(Handler::MAX_BODY);
  if (!in_range) {
    const auto* answer = std::get_if<Response>(&first);
    check(answer && answer->status == 400, "a Content-Length outside the rule was not refused");
    return;
  }
  const auto* need = std::get_if<NeedBody>(&first);
  check(need && need->length == static_cast<std::size_t>(std::stoi(*length)), "body length differs from the rule's");
}

}  // namespace
}  // namespace lumivane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace lumivane;
  // /api/config and discover run ifconfig: with nothing on PATH they fail at once, quietly.
  ::setenv("PATH", "/nonexistent-lumivane-fuzz", 1);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
  service = ControllerService::create(true, {});
  handler = std::make_shared<Handler>(service, TOKEN, PORT, LUMIVANE_STATIC_DIR);
  std::atexit(close_service);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumivane;
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  RequestHead head;
  std::size_t consumed = 0;
  const HeadStatus status = parse_request_head(buffer, head, consumed);
  if (status == HeadStatus::incomplete) {
    check(size <= MAX_HEAD_BYTES, "an incomplete head past the limit");
    return 0;
  }
  if (status == HeadStatus::too_large) {
    check(size > MAX_HEAD_BYTES, "too large below the limit");
    return 0;
  }
  if (status == HeadStatus::bad_request) return 0;
  check(consumed > 0 && consumed <= size && consumed <= MAX_HEAD_BYTES, "consumed bytes");
  check(!head.method.empty() && !head.target.empty() && head.version.starts_with("HTTP/"), "request line");

  const auto first = handler->on_head(head);
  check_length(head, first);
  if (const auto* answer = std::get_if<Response>(&first)) {
    check_answer(*answer);
    return 0;
  }
  if (std::holds_alternative<EventStream>(first)) {
    // Letting the stream go here ends its subscription, as a closed connection would.
    check(head.method == "GET" && head.target.starts_with("/api/events"), "a stream for another request");
    return 0;
  }
  const std::size_t length = std::get<NeedBody>(first).length;
  check(head.method == "POST" && length > 0 && length <= Handler::MAX_BODY, "body length asked for");
  // The connection would wait for the rest of a short body; here it is simply not sent.
  if (size - consumed < length) return 0;
  const std::string body(buffer.substr(consumed, length));
  check_answer(handler->on_body(head, body));
  check(service->snapshot()["busy"].is_null(), "busy after the answer");
  return 0;
}
