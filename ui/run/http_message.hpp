#pragma once
// HTTP/1.0 messages as the server sees them: a request head cut from bytes, and a response
// written back as bytes. No sockets here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivane {

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string peer = {};  // the client's address, set by the server

  // The first header with this name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // Every header with this name, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Written after the five fixed headers, in order (such as Set-Cookie).
  std::vector<std::pair<std::string, std::string>> headers = {};
};

enum class HeadStatus { incomplete, complete, bad_request, too_large };

// Largest request head the server reads.
inline constexpr std::size_t MAX_HEAD_BYTES = 16384;

// Cuts the request head off the front of `buffer` once it is complete. On `complete`, `head`
// is filled and `consumed` is the number of bytes it took, end of head included.
HeadStatus parse_request_head(std::string_view buffer, RequestHead& head, std::size_t& consumed);

// Standard reason phrase of a status code.
std::string_view reason_phrase(int status);

// The response bytes: status line, Server and Date, then the five fixed headers in order.
std::string serialize_response(const Response& response, std::string_view server, std::string_view date);

// The head of an answer whose body is a stream that lasts until the connection closes: the
// same headers as serialize_response, without Content-Length.
std::string serialize_stream_head(std::string_view content_type, std::string_view server, std::string_view date);

// The current time in the IMF-fixdate form of the Date header.
std::string http_date_now();

}  // namespace lumivane
