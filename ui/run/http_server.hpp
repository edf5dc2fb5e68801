#pragma once
// An HTTP/1.0 server on 127.0.0.1 (or another address of this machine): one request per connection, each connection on a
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
#include "ui/common/ipv4_address.hpp"
#include "ui/run/connection_slots.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {

class HttpServer {
 public:
  // A client gets this long to send its whole request (head and body); one still sending
  // then is answered 408. At the cap, a new connection takes the place of the one that has
  // gone longest without sending its whole request.
  static constexpr std::chrono::seconds READ_DEADLINE{10};

  // Binds and listens on 127.0.0.1:port (0 lets the system choose). Fails with a
  // NetworkError; `address_in_use()` tells the address-in-use case apart.
  HttpServer(int port, std::shared_ptr<Handler> handler);
  // The same on `address`, serving at most `cap` connections at once (0: the default cap).
  HttpServer(Ipv4Address address, int port, std::shared_ptr<Handler> handler, std::size_t cap = 0);

  // Connections a server serves at once by default: half the descriptors, at most 4096.
  static std::size_t default_cap();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  Handler& handler() const { return *handler_; }

  // Serves until shutdown(). `signal_fd`, when given, is watched too: once it is readable,
  // `on_signal` runs on this thread (after which the loop goes on).
  void serve_forever(int signal_fd = -1, const std::function<void()>& on_signal = {});

  // Asks the loop to end and waits until it has. Must not run on the serving thread.
  void shutdown();

  // Asks the loop to end without waiting.
  void request_shutdown();

  // Closes the listening socket.
  void server_close();

  // Connections served now, counting those let go to make room whose threads have not ended.
  std::size_t connections() const { return slots_->size(); }
  std::size_t cap() const { return slots_->cap(); }

 private:
  // Accepts the connections that wait and starts their threads; a pass of serve_forever.
  void take_connections(std::chrono::steady_clock::time_point& accept_paused_until);

  int port_ = 0;
  std::shared_ptr<Handler> handler_;
  // The connections being served; each connection thread holds its own place.
  std::shared_ptr<ConnectionSlots> slots_;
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
