/*
 * Guards the jobs, the unfinished count and the closed flag with one mutex, and signals three
 * conditions: a job to take, room to put, all work done. A job stays counted from put until
 * task_done, so a worker must report each job it takes.
 */
#include "ui/controller/sweep_job_queue.hpp"

#include <algorithm>
#include <utility>

namespace lumivane {

bool SweepJobQueue::put(std::string address, Duration wait) {
  {
    std::unique_lock lock(mutex_);
    const bool room = room_free_.wait_for(
        lock, wait, [this] { return closed_ || !capacity_ || jobs_.size() < *capacity_; });
    if (!room || closed_) return false;
    jobs_.push_back(std::move(address));
    ++unfinished_;
  }
  job_ready_.notify_one();
  return true;
}

std::optional<std::string> SweepJobQueue::take(Duration wait) {
  std::string job;
  {
    std::unique_lock lock(mutex_);
    // A time-out and a closed queue look the same to the caller.
    if (!job_ready_.wait_for(lock, wait, [this] { return closed_ || !jobs_.empty(); }) || closed_) {
      return std::nullopt;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  room_free_.notify_one();
  return job;
}

void SweepJobQueue::task_done() {
  bool finished = false;
  {
    std::lock_guard lock(mutex_);
    if (unfinished_ > 0) --unfinished_;
    finished = unfinished_ == 0;
  }
  if (finished) all_done_.notify_all();
}

bool SweepJobQueue::wait_all_done(Duration wait) {
  std::unique_lock lock(mutex_);
  return all_done_.wait_for(lock, wait, [this] { return unfinished_ == 0; });
}

void SweepJobQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Jobs already taken stay counted until their task_done: with 10 unfinished and 7 queued, 3
    // remain.
    unfinished_ -= std::min(unfinished_, jobs_.size());
    jobs_.clear();
  }
  job_ready_.notify_all();
  room_free_.notify_all();
  all_done_.notify_all();
}

std::size_t SweepJobQueue::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::size_t SweepJobQueue::unfinished() const {
  std::lock_guard lock(mutex_);
  return unfinished_;
}

}  // namespace lumivane
