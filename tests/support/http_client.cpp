/*
 * Sends one request per connection and returns the parsed answer. get() and post() fill in a
 * request, send() turns it into bytes, and send_raw() connects, writes them, reads until the
 * server closes and hands the raw text to parse_response(). The close is what marks the end of an
 * answer; Content-Length in the answer is not consulted. A failed connection or an expired
 * deadline throws, while an HTTP error status comes back as an ordinary response.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <strings.h>

#include "ui/common/descriptors.hpp"
#include "ui/common/fd.hpp"

namespace lumivane::testing {

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

namespace {

void parse_response(HttpResponse& r) {
  auto end = r.raw.find("\r\n\r\n");
  // Without the blank line that ends the headers only raw is filled, and status stays 0.
  if (end == std::string::npos) return;
  std::string head = r.raw.substr(0, end);
  r.body = r.raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  // With no headers pos is npos, so the whole head is the status line and the loop below is
  // skipped.
  r.status_line = head.substr(0, pos);
  auto sp = r.status_line.find(' ');
  // For "HTTP/1.0 404 Not Found" atoi starts after the first space and stops at the next, giving
  // 404.
  if (sp != std::string::npos) r.status = std::atoi(r.status_line.c_str() + sp + 1);
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    auto colon = line.find(':');
    // pos has already moved to the next line break, so skipping a line without a colon still makes
    // progress.
    if (colon == std::string::npos) continue;
    // Splits at the first colon only, so a value such as "localhost:80" keeps its own.
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
}

}  // namespace

FileDescriptor connect_loopback(int port) {
  FileDescriptor fd = open_socket(SOCK_STREAM);
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return FileDescriptor();
  return fd;
}

std::size_t send_some(const FileDescriptor& fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, send_flags());
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

HttpResponse send_raw(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  FileDescriptor fd = connect_loopback(port);
  if (!fd) throw std::runtime_error("connect failed: " + std::to_string(errno));
  // The count is ignored on purpose of the loop below: an answer sent before the whole request was
  // taken is still read.
  send_some(fd, bytes);
  HttpResponse r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  for (;;) {
    // Recomputed on each pass, so the timeout bounds the whole exchange and a server that trickles
    // bytes cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("HTTP response timed out");
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // When poll times out, the check at the top of the loop throws on the next pass.
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    r.raw.append(buf, static_cast<std::size_t>(n));
  }
  parse_response(r);
  return r;
}

HttpResponse send(int port, const HttpRequest& request, std::chrono::milliseconds timeout) {
  std::string bytes = request.method + " " + request.target + " HTTP/1.0\r\n";
  for (const auto& [k, v] : request.headers) bytes += k + ": " + v + "\r\n";
  // A POST with an empty body still announces "Content-Length: 0", while a GET without a body
  // sends no such header.
  if (request.add_content_length && (!request.body.empty() || request.method == "POST")) {
    bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  bytes += "\r\n" + request.body;
  return send_raw(port, bytes, timeout);
}

HttpResponse get(int port, const std::string& target) {
  HttpRequest req;
  req.target = target;
  req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)}};
  return send(port, req);
}

HttpResponse post(int port, const std::string& target, const std::string& token, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.target = target;
  req.headers = {{"Host", "127.0.0.1:" + std::to_string(port)}, {"X-DPRO-Token", token}};
  req.body = body;
  // Waits up to 70 seconds for the answer, where get() keeps the default of ten.
  return send(port, req, std::chrono::seconds(70));
}

}  // namespace lumivane::testing
