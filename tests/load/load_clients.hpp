#pragma once
// Clients for load, soak and lifetime tests of a backend process: pollers that keep asking
// and record every answer, hostile clients that hold a connection, and counts of a process's
// threads, open descriptors and children read from /proc.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"

namespace lumivane::testing {

// Entries of /proc/PID/task and /proc/PID/fd; -1 when the process is gone.
int thread_count(int pid);
int fd_count(int pid);
// The thread count once it has held still for 200 ms (waiting at most 5 s): what is left
// when short-lived threads have ended.
int settled_thread_count(int pid);
// Processes whose parent is `pid`.
std::vector<int> child_pids(int pid);

// What a hostile client saw: the bytes the server sent before closing, and when it closed.
struct HeldConnection {
  bool connected = false;
  bool closed = false;  // the server closed (or reset) the connection within the limit
  std::string received;
  std::chrono::milliseconds elapsed{0};
};

// Connects to 127.0.0.1:port, sends `bytes` (possibly none) and keeps the connection open
// until the server closes it or `limit` runs out.
HeldConnection hold_connection(int port, const std::string& bytes, std::chrono::milliseconds limit);

// Connects and closes at once; with `reset` the close sends a reset instead of a FIN.
bool connect_and_close(int port, bool reset);

// A listener on ip:port whose one-place queue is already taken: the kernel drops every
// further handshake, so a connect there waits for its own time limit. Kept while held.
std::shared_ptr<void> silent_listener(const std::string& ip, int port);

// The status code of a raw HTTP answer, 0 when there is none.
int status_of(const std::string& raw);

// `count` threads that each GET the targets in turn, `pause` apart, until stop(). Every
// answer goes to `check`, which returns an empty string for a good answer or a description
// of what is wrong; the first few descriptions are kept.
class Pollers {
 public:
  using Check = std::function<std::string(const std::string& target, int status, const std::string& body)>;

  Pollers(int port, int count, std::vector<std::string> targets, std::chrono::milliseconds pause, Check check);
  ~Pollers();
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;

  void stop();
  // From now on a request that fails (the server is going away) is not a problem.
  void expect_failures() { failures_expected_ = true; }
  long answers() const { return answers_; }
  long bad() const { return bad_; }
  std::vector<std::string> problems() const;
  // Round-trip times of every good answer, in microseconds (unsorted).
  std::vector<long> latencies() const;

 private:
  void run(int index);

  int port_;
  std::vector<std::string> targets_;
  std::chrono::milliseconds pause_;
  Check check_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failures_expected_{false};
  std::atomic<long> answers_{0};
  std::atomic<long> bad_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> problems_;
  std::vector<long> latencies_;
  std::vector<std::thread> threads_;
};

// `count` connections to 127.0.0.1:port that each send the start of a request head and then
// one more byte every `drip`, never finishing it; a connection the server closes is opened
// again at once, as a hostile client would. Runs on a thread of its own until stop() or
// `limit`, whichever comes first.
class DrippingFlood {
 public:
  DrippingFlood(int port, int count, std::chrono::milliseconds drip, std::chrono::seconds limit);
  ~DrippingFlood();
  DrippingFlood(const DrippingFlood&) = delete;
  DrippingFlood& operator=(const DrippingFlood&) = delete;

  void stop();
  // Connections opened so far, and those of them the server has closed.
  long opened() const { return opened_; }
  long closed_by_server() const { return closed_by_server_; }
  // Connections the server closed although it had had them for less than `age`.
  long closed_younger_than(std::chrono::milliseconds age) const;

 private:
  void run(std::chrono::steady_clock::time_point end);

  int port_;
  int count_;
  std::chrono::milliseconds drip_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::atomic<long> closed_by_server_{0};
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> closed_ages_;
  std::thread thread_;
};

}  // namespace lumivane::testing
