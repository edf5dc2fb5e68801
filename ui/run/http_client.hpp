#pragma once
// A minimal HTTP client for loopback partners: one request, one connection, a bounded wait.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumivane {

struct HttpGetResult {
  int status = 0;
  std::string body;  // at most `max_body` bytes
};

// GET http://127.0.0.1:{port}{path} with the given Host header; reads the body no further
// than `max_body` bytes. Nothing on any failure: refused, timed out, a head longer than
// 16 KiB, or not an HTTP answer.
std::optional<HttpGetResult> http_get(int port, const std::string& path, const std::string& host,
                                      std::chrono::milliseconds timeout, std::size_t max_body);

// POST `body` to http://127.0.0.1:{port}{path} with the Host header, a Content-Length and
// `headers`; answers and fails as http_get does.
std::optional<HttpGetResult> http_post(int port, const std::string& path, const std::string& host,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       const std::string& body, std::chrono::milliseconds timeout,
                                       std::size_t max_body);

}  // namespace lumivane
