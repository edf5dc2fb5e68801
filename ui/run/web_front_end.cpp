/*
 * Runs the page's server on loopback and, when an address is given, a second one for the LAN. The
 * constructor makes the store first, because the service and both handlers share it, and opens the
 * LAN listener last, on the port loopback got. serve() runs loopback on the calling thread until
 * stop_request() ends it; the LAN server keeps its own thread until the destructor.
 */
#include "ui/run/web_front_end.hpp"

#include <signal.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "ui/backend/connection_memory.hpp"
#include "ui/common/descriptor_limit.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/paths.hpp"
#include "ui/common/token.hpp"
#include "ui/lan/stage_access.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {
namespace {

std::shared_ptr<ControllerService> create_service(bool demo, DeviceFactory device_factory,
                                                  std::shared_ptr<PresetStore> store) {
  // A client or a late signal meeting a closed pipe must never end the process.
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  return ControllerService::create(demo, std::move(device_factory),
                                   settings_connection_memory(std::move(store), print_line));
}

}  // namespace

ServingThread::ServingThread(std::shared_ptr<HttpServer> server)
    : server_(std::move(server)), thread_([server = server_] {
        // An exception leaving the thread function would terminate the process, so a failure here
        // ends LAN access with a printed line.
        try {
          server->serve_forever();
        } catch (const std::exception& e) {
          print_line(std::string("LAN access stopped: ") + message_of(e) + ".");
        }
      }) {}

ServingThread::~ServingThread() {
  // shutdown() comes first, since join() waits for serve_forever() to return.
  server_->shutdown();
  thread_.join();
  server_->server_close();
}

WebFrontEnd::WebFrontEnd(bool demo, DeviceFactory device_factory, int port, std::optional<Ipv4Address> lan)
    : store_(std::make_shared<PresetStore>(default_store_folder())),
      service_(create_service(demo, std::move(device_factory), store_)),
      server_(std::make_shared<HttpServer>(port, make_handler(service_.get(), make_token(), store_))),
      signals_({SIGTERM, SIGINT}, SignalScope::process) {
  if (!lan) return;
  // Held weakly, so the callback does not keep the service alive and does nothing once it has
  // gone.
  const std::weak_ptr<ControllerService> service = service_.get();
  lan_ = StageAccess::create(*lan, server_->port(), store_->folder(), [service] {
    if (const auto held = service.lock()) held->publisher().publish_lan();
  });
  const Handler& loopback = server_->handler();
  // The port is read from the server, as the requested one may be 0; the token is loopback's own.
  auto handler = std::make_shared<Handler>(service_.get(), loopback.token(), server_->port(), static_dir(),
                                           Handler::JOB_WAIT, store_);
  handler->serve_lan(lan_, LanSide::listener);
  std::shared_ptr<HttpServer> lan_server;
  try {
    // A quarter of loopback's share: a flood from the network leaves descriptors for the
    // computer's own page and everything else.
    lan_server = std::make_shared<HttpServer>(*lan, server_->port(), handler, std::max<std::size_t>(4, HttpServer::default_cap() / 4));
  } catch (const std::exception& e) {
    // A constructor that throws never reaches its destructor, so loopback is closed here.
    server_->server_close();
    throw LanUnavailable(message_of(e));
  }
  server_->handler().serve_lan(lan_, LanSide::panel);
  lan_serving_.emplace(std::move(lan_server));
}

WebFrontEnd::~WebFrontEnd() {
  lan_serving_.reset();
  server_->server_close();
  // The service closes after this, as its owner goes.
}

std::function<void()> WebFrontEnd::stop_request() const {
  return [server = server_, stopping = stopping_] {
    if (stopping->exchange(true)) return;
    // A signal brings serve() here on the thread inside serve_forever(), so shutdown() runs on
    // another; the captured pointer keeps the server alive.
    std::thread([server] { server->shutdown(); }).detach();
  };
}

void WebFrontEnd::serve() {
  const std::function<void()> stop = stop_request();
  // Only now: a start that ended at once (already running, occupied) never reached the device.
  service_.get()->resume_remembered();
  server_->serve_forever(SignalPipe::fd(), [&stop] {
    SignalPipe::drain();
    stop();
  });
}

}  // namespace lumivane
