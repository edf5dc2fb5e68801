/*
 * Builds a whole HTTP/1.0 request as text and passes it to exchange, which opens a new loopback
 * socket, sends the request, collects the answer and picks out its status and body. A single
 * deadline, fixed at the start, covers connecting, sending and reading together. The answer's own
 * headers are not interpreted: the body ends where the server closes or the caller's limit is
 * reached.
 */
#include "ui/run/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/socket_io.hpp"

namespace lumivane {
namespace {

using Clock = std::chrono::steady_clock;

// A head longer than this is no answer of a loopback check's partner.
constexpr std::size_t MAX_HEAD = 16 * 1024;

// Sends `request` whole and reads the answer until the server closes or `max_body` bytes of
// body have come.
std::optional<HttpGetResult> exchange(int port, const std::string& request, std::chrono::milliseconds timeout,
                                      std::size_t max_body) {
  const auto deadline = Clock::now() + timeout;
  FileDescriptor fd;
  try {
    fd = open_socket(SOCK_STREAM, Blocking::no);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect_within(fd.get(), addr, deadline - Clock::now()) != 0) return std::nullopt;
    send_all(fd.get(), request.data(), request.size(), deadline);
  } catch (const NetworkError&) {
    return std::nullopt;
  }

  std::string raw;
  std::size_t head_end = std::string::npos;
  char chunk[8192];
  for (;;) {
    // The body starts 4 bytes after head_end, past the blank line. Testing before the read means a
    // max_body of 0 stops as soon as the head is in.
    if (head_end != std::string::npos && raw.size() - (head_end + 4) >= max_body) break;
    const ReadResult got = read_some(fd.get(), chunk, sizeof chunk, deadline);
    if (got.error) return std::nullopt;
    if (got.end_of_stream()) break;
    // The end of the head may be split between two reads, so the search backs up 3 bytes: with 100
    // bytes held it starts at 97, and finds a "\r\n\r" completed by the next "\n".
    const std::size_t searched = raw.size() < 3 ? 0 : raw.size() - 3;
    raw.append(chunk, got.count);
    if (head_end == std::string::npos) {
      head_end = raw.find("\r\n\r\n", searched);
      if (head_end == std::string::npos && raw.size() > MAX_HEAD) return std::nullopt;
    }
  }
  if (head_end == std::string::npos) return std::nullopt;
  // "HTTP/1.x NNN ..."
  if (raw.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  std::size_t sp = raw.find(' ');
  // The last test keeps the three digits inside raw: in "HTTP/1.0 200" the space is at 8, the
  // digits at 9 to 11, and 8 + 4 equals the size.
  if (sp == std::string::npos || sp > head_end || sp + 4 > raw.size()) return std::nullopt;
  HttpGetResult result;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (raw[i] < '0' || raw[i] > '9') return std::nullopt;
    result.status = result.status * 10 + (raw[i] - '0');
  }
  // The last read can bring more than was asked for, so the body is cut to max_body here.
  result.body = raw.substr(head_end + 4, max_body);
  return result;
}

}  // namespace

std::optional<HttpGetResult> http_get(int port, const std::string& path, const std::string& host,
                                      std::chrono::milliseconds timeout, std::size_t max_body) {
  return exchange(port, "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n", timeout,
                  max_body);
}

std::optional<HttpGetResult> http_post(int port, const std::string& path, const std::string& host,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       const std::string& body, std::chrono::milliseconds timeout,
                                       std::size_t max_body) {
  std::string request = "POST " + path + " HTTP/1.0\r\nHost: " + host + "\r\nAccept: */*\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return exchange(port, request, timeout, max_body);
}

}  // namespace lumivane
