/*
 * Received bytes collect in buffer_, from which the head is cut first and then events, block by
 * block. The waiting methods turn their timeout into one deadline and loop on read_more, which
 * sets ended_ when the stream is over but not when time runs out. Bytes that arrive early stay
 * buffered for the next call, and next reads the head itself if nobody has.
 */
#include "tests/support/sse_client.hpp"

#include "tests/support/http_client.hpp"
#include "ui/common/socket_io.hpp"

namespace lumivane::testing {

SseClient::SseClient(int port, std::string host) : fd_(connect_loopback(port)) {
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  send_some(fd_, "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/event-stream\r\n\r\n");
}

bool SseClient::read_more(std::chrono::steady_clock::time_point deadline) {
  if (ended_ || !fd_) return false;
  char chunk[8192];
  const ReadResult got = read_some(fd_.get(), chunk, sizeof chunk, deadline);
  // A timeout leaves ended_ unset, so a later call can go on reading; an error or zero bytes is
  // final.
  if (got.timed_out()) return false;
  if (got.error || got.count == 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, got.count);
  return true;
}

bool SseClient::read_head(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (head_.empty()) {
    if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
      head_ = buffer_.substr(0, end + 4);
      buffer_.erase(0, end + 4);
      return true;
    }
    if (!read_more(deadline)) return false;
  }
  return true;
}

// In "HTTP/1.1 200 OK" the code starts at offset 9; before the head is read the result is 0.
int SseClient::status() const { return head_.size() > 12 ? std::stoi(head_.substr(9, 3)) : 0; }

std::optional<SseEvent> SseClient::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (head_.empty() && !read_head(timeout)) return std::nullopt;
  for (;;) {
    for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
      // The block keeps one of the two line feeds, so the search for a line's end below cannot
      // fail.
      const std::string block = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 2);
      SseEvent event;
      bool has_data = false;
      std::size_t start = 0;
      while (start < block.size()) {
        const std::size_t stop = block.find('\n', start);
        const std::string line = block.substr(start, stop - start);
        start = stop + 1;
        if (line.starts_with("event: ")) {
          event.type = line.substr(7);
        } else if (line.starts_with("data: ")) {
          // Several data lines in a block are joined: "data: a" and "data: b" give a and b with a
          // line feed between.
          event.data += (has_data ? "\n" : "") + line.substr(6);
          has_data = true;
        } else {
          other_lines_ += line + "\n";
        }
      }
      if (has_data) return event;
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

std::optional<SseEvent> SseClient::next_of(const std::string& type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only the time left is handed on, so skipped events cannot stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = next(left);
    if (!event) return std::nullopt;
    if (event->type == type) return event;
  }
}

bool SseClient::ends_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    buffer_.clear();
    // read_more returns false both at the deadline and at the end; ended_ tells which it was.
    if (!read_more(deadline) && !ended_) return false;
  }
  return true;
}

}  // namespace lumivane::testing
