#pragma once
// The device's parameter responses on their way from the receive thread to the one waiting
// exchange: an unbounded FIFO with a bounded take and an end-of-stream marker.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "ui/controller/dpro_protocol.hpp"

namespace lumivane {

struct ResponseEntry {
  bool end_of_stream = false;  // put by a receive thread that ended; carries no frame
  Bytes frame;
};

class ResponseQueue {
 public:
  void push(Bytes frame) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(ResponseEntry{false, std::move(frame)});
    }
    ready_.notify_one();
  }

  void push_end_of_stream() {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(ResponseEntry{true, {}});
    }
    ready_.notify_one();
  }

  // The oldest entry, waiting at most `timeout` for one; nothing when none came.
  std::optional<ResponseEntry> take(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) return std::nullopt;
    ResponseEntry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
  }

  // Removes everything queued now, without waiting.
  void drain() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ResponseEntry> entries_;
};

}  // namespace lumivane
