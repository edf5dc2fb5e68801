/*
 * Spreads a list of probes over short-lived threads that draw indexes from one shared counter, so
 * a slow address holds up only its own thread. The first exception from a probe or from the answer
 * callback is stored, ends the loops and is rethrown on the calling thread after all joins.
 */
#include "ui/controller/probe_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "ui/common/errors.hpp"

namespace lumivane {

namespace {

// Threads that are all joined when it goes, also when starting one more has failed.
class JoinedThreads {
 public:
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() {
    for (std::thread& t : threads_) t.join();
  }
  template <typename Body>
  void start(Body&& body) {
    threads_.emplace_back(std::forward<Body>(body));
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

void probe_addresses(const std::vector<std::string>& addresses, std::size_t workers,
                     const std::function<bool(const std::string&)>& probe,
                     const std::function<void(std::size_t)>& answered) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_lock;
  std::exception_ptr error;
  auto fail = [&](std::exception_ptr e) {
    std::lock_guard lock(error_lock);
    if (!error) error = std::move(e);
    stop = true;
  };
  auto work = [&] {
    while (!stop) {
      // Each increment hands out an index once; with 3 addresses, 0 to 2 are probed and a thread
      // that draws 3 ends.
      const std::size_t i = next++;
      if (i >= addresses.size()) return;
      try {
        if (probe(addresses[i])) answered(i);
      } catch (...) {
        fail(std::current_exception());
      }
    }
  };
  {
    // The threads use the locals above by reference, so this scope must end, joining them, before
    // the error is read without its lock.
    JoinedThreads threads;
    const std::size_t count = std::min(workers, addresses.size());
    try {
      for (std::size_t w = 0; w < count; ++w) threads.start(work);
    } catch (const std::system_error& e) {
      fail(std::make_exception_ptr(NetworkError(message_of(e), std::current_exception())));
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace lumivane
