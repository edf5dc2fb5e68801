#pragma once
// OSC over UDP for show-control tools, beside the page: one socket, a thread that only moves
// datagrams between it and the handler, a thread that hands the waiting changes to the
// service one at a time, and a thread that carries the service's news to the leases.
// Everything stops and is joined when the server goes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/common/descriptors.hpp"
#include "ui/common/fd.hpp"
#include "ui/common/line_sink.hpp"
#include "ui/osc/osc_handler.hpp"
#include "ui/osc/osc_options.hpp"

namespace lumivane {

class ControllerService;
class PresetStore;

class OscServer {
 public:
  // Binds the socket (NetworkError, with the system's words, when it cannot) and starts the
  // threads. `log` takes the rate-limited lines about dropped messages.
  OscServer(const OscOptions& options, std::shared_ptr<ControllerService> service,
            std::shared_ptr<PresetStore> store, LineSink log);
  ~OscServer();
  OscServer(const OscServer&) = delete;
  OscServer& operator=(const OscServer&) = delete;

  // The port the socket is bound to.
  std::uint16_t port() const { return port_; }

 private:
  void receive_loop();
  void submit_loop();
  void feed_loop();

  // Sends what the destinations' send limits allow; takes the lock itself.
  void send(std::vector<OscSend> items);
  void report_drops();
  bool stopping() const { return stop_.load(); }
  // Asks every loop to end; any number of calls, from any thread.
  void request_stop() noexcept;

  // A thread that asks the server to stop and joins, as it goes.
  class Loop {
   public:
    Loop(OscServer& server, void (OscServer::*body)()) : server_(server), thread_([&server, body] { (server.*body)(); }) {}
    ~Loop() {
      server_.request_stop();
      thread_.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

   private:
    OscServer& server_;
    std::thread thread_;
  };

  const OscOptions options_;
  const std::shared_ptr<ControllerService> service_;
  const std::shared_ptr<PresetStore> store_;
  const LineSink log_;
  std::uint16_t port_ = 0;  // set as the socket is bound
  FileDescriptor socket_;
  Pipe wake_;

  std::mutex lock_;  // guards handler_
  std::condition_variable changed_;  // a value waits, a lease came, or the stop
  OscHandler handler_;
  std::atomic<bool> stop_{false};

  // Last, so they are joined before anything they use goes.
  Loop receiver_{*this, &OscServer::receive_loop};
  Loop submitter_{*this, &OscServer::submit_loop};
  Loop feeder_{*this, &OscServer::feed_loop};
};

}  // namespace lumivane
