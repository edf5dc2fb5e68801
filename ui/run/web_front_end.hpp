#pragma once
// The lifetime that the backend and the launcher share: the user's store, one service that
// notes its connections in the store's settings, one HTTP server on 127.0.0.1 holding the
// service, the store and a fresh token, and SIGTERM/SIGINT turned into the one
// stop request. Made in that order; a failure on the way closes what was already made
// before the error leaves the constructor. The end closes the server, then the service.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "ui/backend/controller_service.hpp"
#include "ui/backend/preset_store.hpp"
#include "ui/backend/service_owner.hpp"
#include "ui/common/ipv4_address.hpp"
#include "ui/common/signal_pipe.hpp"
#include "ui/run/http_server.hpp"

namespace lumivane {

class PresetStore;
class StageAccess;

// The LAN listener could not be opened; the message says why.
class LanUnavailable : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// A server served on a thread of its own for as long as this lives: the end shuts the
// server down and joins the thread.
class ServingThread {
 public:
  explicit ServingThread(std::shared_ptr<HttpServer> server);
  ~ServingThread();
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

 private:
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
};

class WebFrontEnd {
 public:
  // Also makes the process fit to serve: SIGPIPE ignored, the descriptor limit raised.
  // `port` 0 lets the system choose. With `lan`, phones and tablets paired from the page
  // may also reach it on that address and the same port. Fails with AddressInUse (the
  // loopback port), LanUnavailable, another NetworkError or whatever the service's
  // creation throws.
  WebFrontEnd(bool demo, DeviceFactory device_factory, int port, std::optional<Ipv4Address> lan = std::nullopt);
  ~WebFrontEnd();
  WebFrontEnd(const WebFrontEnd&) = delete;
  WebFrontEnd& operator=(const WebFrontEnd&) = delete;

  // The port the server listens on.
  int port() const { return server_->port(); }

  const std::shared_ptr<ControllerService>& service() const { return service_.get(); }
  const std::shared_ptr<PresetStore>& store() const { return store_; }
  // Phones and tablets, under `lan` only.
  const std::shared_ptr<StageAccess>& lan() const { return lan_; }

  // The stop request. Its first call sets `stopping` and has the server shut down from a
  // thread of its own; later calls do nothing. It never waits, may be called from any
  // thread, and stays safe to call after the front end has gone.
  std::function<void()> stop_request() const;

  // Connects to the device the last run ended with, then serves until the stop request;
  // SIGTERM and SIGINT make it, on this thread.
  void serve();

 private:
  std::shared_ptr<PresetStore> store_;
  ServiceOwner service_;
  std::shared_ptr<HttpServer> server_;
  SignalPipe signals_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StageAccess> lan_;
  std::optional<ServingThread> lan_serving_;
};

}  // namespace lumivane
