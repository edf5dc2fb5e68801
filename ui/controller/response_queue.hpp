#pragma once
// The device's parameter responses on their way from the receive thread to the one waiting
// exchange: an unbounded FIFO with a bounded take and an end-of-stream marker.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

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
      count_.store(entries_.size(), std::memory_order_release);
    }
    ready_.notify_one();
  }

  void push_end_of_stream() {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(ResponseEntry{true, {}});
      count_.store(entries_.size(), std::memory_order_release);
    }
    ready_.notify_one();
  }

  // The oldest entry, waiting at most `timeout` for one; nothing when none came.
  std::optional<ResponseEntry> take(std::chrono::steady_clock::duration timeout) {
    // An answer usually arrives within microseconds: catching it awake saves a thread wake-up.
    const auto spin_until = std::chrono::steady_clock::now() + std::min(timeout, SPIN);
    while (count_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < spin_until) {
      std::this_thread::yield();
    }
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) return std::nullopt;
    ResponseEntry entry = std::move(entries_.front());
    entries_.pop_front();
    count_.store(entries_.size(), std::memory_order_release);
    return entry;
  }

  // Removes everything queued now, without waiting.
  void drain() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    count_.store(0, std::memory_order_release);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  static constexpr std::chrono::steady_clock::duration SPIN = std::chrono::microseconds(50);

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::atomic<std::size_t> count_{0};  // entries_.size(), readable without the lock
  std::deque<ResponseEntry> entries_;
};

}  // namespace lumivane
