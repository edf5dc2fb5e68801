#pragma once
// An HTTP/1.0 server on 127.0.0.1: one request per connection, each connection on a
// thread of its own; a serving loop that another thread can stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ui/common/errors.hpp"
#include "ui/common/fd.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {

class HttpServer {
 public:
  // A client gets this long to send its whole request (head and body).
  static constexpr std::chrono::seconds READ_DEADLINE{10};

  // Binds and listens on 127.0.0.1:port (0 lets the system choose). Fails with a
  // NetworkError; `address_in_use()` tells the address-in-use case apart.
  HttpServer(int port, std::shared_ptr<Handler> handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }

  // Serves until shutdown(). `signal_fd`, when given, is watched too: once it is readable,
  // `on_signal` runs on this thread (after which the loop goes on).
  void serve_forever(int signal_fd = -1, const std::function<void()>& on_signal = {});

  // Asks the loop to end and waits until it has. Must not run on the serving thread.
  void shutdown();

  // Asks the loop to end without waiting.
  void request_shutdown();

  // Closes the listening socket.
  void server_close();

  // Reads one request from `client` and writes its answer; the body of a connection thread.
  static void serve_connection(const std::shared_ptr<Handler>& handler, FileDescriptor client);

 private:

  int port_ = 0;
  std::shared_ptr<Handler> handler_;
  // Connection threads running now (each counts itself out), and how many may run at once.
  std::shared_ptr<std::atomic<std::size_t>> active_ = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t max_active_;
  FileDescriptor listener_;
  FileDescriptor wake_read_, wake_write_;
  std::atomic<bool> shutdown_requested_{false};
  std::mutex loop_lock_;
  std::condition_variable loop_done_cv_;
  bool serving_ = false;
  bool loop_done_ = false;
};

// Thrown by HttpServer when the port is taken.
class AddressInUse : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

}  // namespace lumivane
