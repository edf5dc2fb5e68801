#pragma once
// The addresses a sweep still has to probe: a FIFO shared by the filling thread and the
// probe workers, optionally bounded, with a count of jobs not yet marked done and a wait
// for that count to reach zero. Every wait is bounded by the caller's time-out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace lumivane {

class SweepJobQueue {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Without a capacity the queue grows without bound.
  explicit SweepJobQueue(std::optional<std::size_t> capacity = std::nullopt) : capacity_(capacity) {}

  // Adds a job, waiting at most `wait` for room; false when there was none.
  bool put(std::string address, Duration wait = Duration::zero());
  // The oldest job, waiting at most `wait` for one; nothing when none came in time or
  // after close().
  std::optional<std::string> take(Duration wait = Duration::zero());
  // One job taken earlier is finished, whatever its outcome.
  void task_done();
  // Waits at most `wait` until every job put has been marked done.
  bool wait_all_done(Duration wait);
  // Drops the queued jobs and wakes every waiter; later takes return nothing at once.
  void close();

  std::size_t size() const;
  std::size_t unfinished() const;

 private:
  const std::optional<std::size_t> capacity_;
  mutable std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable room_free_;
  std::condition_variable all_done_;
  std::deque<std::string> jobs_;
  std::size_t unfinished_ = 0;
  bool closed_ = false;
};

}  // namespace lumivane
