#pragma once
// A small blocking HTTP/1.0 client for tests: one request per connection, raw bytes in,
// status, headers (in order) and body out. Every wait is bounded.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ui/common/fd.hpp"

namespace lumivane::testing {

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string raw;

  // First header with this name, compared without case; empty when absent.
  std::string header(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host is not added for you
  std::string body;
  bool add_content_length = true;  // only when body is not empty or method is POST
};

// A connection to 127.0.0.1:port; empty when it could not be made.
FileDescriptor connect_loopback(int port);
// Sends as much of `bytes` as the peer takes before closing; returns the count sent.
std::size_t send_some(const FileDescriptor& fd, const std::string& bytes);

// Sends raw bytes to 127.0.0.1:port and reads until the server closes.
HttpResponse send_raw(int port, const std::string& bytes,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

HttpResponse send(int port, const HttpRequest& request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// GET with Host 127.0.0.1:port.
HttpResponse get(int port, const std::string& target);

// POST with Host 127.0.0.1:port, the token header and a body.
HttpResponse post(int port, const std::string& target, const std::string& token, const std::string& body);

}  // namespace lumivane::testing
