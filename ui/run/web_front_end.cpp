#include "ui/run/web_front_end.hpp"

#include <signal.h>

#include <thread>
#include <utility>

#include "ui/backend/preset_store.hpp"
#include "ui/common/descriptor_limit.hpp"
#include "ui/common/token.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {
namespace {

std::shared_ptr<ControllerService> create_service(bool demo, DeviceFactory device_factory) {
  // A client or a late signal meeting a closed pipe must never end the process.
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  return ControllerService::create(demo, std::move(device_factory));
}

}  // namespace

WebFrontEnd::WebFrontEnd(bool demo, DeviceFactory device_factory, int port)
    : service_(create_service(demo, std::move(device_factory))),
      store_(std::make_shared<PresetStore>(default_store_folder())),
      server_(std::make_shared<HttpServer>(port, make_handler(service_.get(), make_token(), store_))),
      signals_({SIGTERM, SIGINT}, SignalScope::process) {}

WebFrontEnd::~WebFrontEnd() {
  server_->server_close();
  // The service closes after this, as its owner goes.
}

std::function<void()> WebFrontEnd::stop_request() const {
  return [server = server_, stopping = stopping_] {
    if (stopping->exchange(true)) return;
    std::thread([server] { server->shutdown(); }).detach();
  };
}

void WebFrontEnd::serve() {
  const std::function<void()> stop = stop_request();
  server_->serve_forever(SignalPipe::fd(), [&stop] {
    SignalPipe::drain();
    stop();
  });
}

}  // namespace lumivane
