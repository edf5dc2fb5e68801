#pragma once
// A test client for `/api/events`: opens the stream on 127.0.0.1, keeps the answer's head,
// and cuts the events off as they come. Every wait is bounded.

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "ui/common/fd.hpp"

namespace lumivane::testing {

struct SseEvent {
  std::string type;
  std::string data;
};

class SseClient {
 public:
  // Sends the request; `host` defaults to 127.0.0.1:port.
  explicit SseClient(int port, std::string host = {});

  // The answer's status line and head (up to the blank line), once read.
  bool read_head(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& head() const { return head_; }
  int status() const;

  // The next event (comments and the retry hint are kept aside), or none by the timeout or
  // at the end of the stream.
  std::optional<SseEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next event of this type, skipping others.
  std::optional<SseEvent> next_of(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Whether the server ended the stream within the timeout (events still queued are dropped).
  bool ends_within(std::chrono::milliseconds timeout);

  const std::string& fields_seen() const { return other_lines_; }  // retry and comment lines
  const FileDescriptor& fd() const { return fd_; }

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);  // false at the end or the deadline

  FileDescriptor fd_;
  std::string buffer_;
  std::string head_;
  std::string other_lines_;
  bool ended_ = false;
};

}  // namespace lumivane::testing
