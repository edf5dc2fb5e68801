// The lifetime-bound backend: serves the page and its API on an ephemeral loopback port,
// announces the URL through the ready file, and ends when its parent closes standard input
// or sends SIGTERM/SIGINT.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "ui/backend/controller_service.hpp"
#include "ui/common/cli.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/fd.hpp"
#include "ui/common/json.hpp"
#include "ui/common/signal_pipe.hpp"
#include "ui/common/token.hpp"
#include "ui/metering/metered_device.hpp"
#include "ui/run/http_server.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {
namespace {

// The ready path with its last suffix replaced by .tmp (a leading dot is not a suffix).
std::filesystem::path temporary_path(const std::filesystem::path& ready) {
  std::filesystem::path tmp = ready;
  return tmp.replace_extension(".tmp");
}

void write_ready_file(const std::filesystem::path& ready, int port) {
  Json content = Json::object();
  content["url"] = "http://127.0.0.1:" + std::to_string(port);
  content["pid"] = static_cast<long long>(::getpid());
  const std::string text = dump_json(content);
  const auto tmp = temporary_path(ready);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure("Cannot write " + tmp.string() + ": " + os_message(errno));
    out << text;
    out.flush();
    if (!out) throw Failure("Cannot write " + tmp.string() + ": " + os_message(errno));
  }
  std::error_code ec;
  if (tmp != ready) std::filesystem::rename(tmp, ready, ec);
  if (ec) throw Failure("Cannot write " + ready.string() + ": " + ec.message());
}

// The first stop request shuts the server down from a thread of its own; later ones do nothing.
class Stopper {
 public:
  explicit Stopper(std::shared_ptr<HttpServer> server) : server_(std::move(server)) {}
  void stop() {
    if (stopping_.exchange(true)) return;
    std::thread([server = server_] { server->shutdown(); }).detach();
  }

 private:
  std::shared_ptr<HttpServer> server_;
  std::atomic<bool> stopping_{false};
};

void watch_parent(const std::shared_ptr<Stopper>& stopper) {
  char byte;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  stopper->stop();
}

}  // namespace

// The backend's device: everything a metered device prints except the transmit lines.
class QuietDevice : public MeteredDevice {
 public:
  using MeteredDevice::MeteredDevice;
  void send(ByteView packet, const std::string& /*description*/ = "TX") override { _send_frame(packet); }
};

namespace {

DeviceFactory quiet_device_factory() {
  return [](const std::string& local_ip, const std::string& device_ip) {
    return std::make_shared<QuietDevice>(local_ip, device_ip);
  };
}

int run(int argc, char** argv) {
  CLI::App app;
  app.name("backend_entry");
  std::string ready_path;
  bool demo = false;
  app.add_option("--ready-file", ready_path)->required();
  app.add_flag("--demo", demo);
  if (auto status = parse_command_line(app, argc, argv)) return *status;

  ::setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
  // A client or a late signal meeting a closed pipe must never end the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto service = ControllerService::create(demo, quiet_device_factory());
  std::shared_ptr<HttpServer> server;
  std::unique_ptr<SignalPipe> signals;
  try {
    auto handler = make_handler(service, make_token());
    server = std::make_shared<HttpServer>(0, handler);
    // From here on SIGTERM and SIGINT lead to the orderly end, on the main thread.
    signals = std::make_unique<SignalPipe>(std::initializer_list<int>{SIGTERM, SIGINT});
  } catch (const std::exception& e) {
    std::cerr << "backend_entry: " << e.what() << std::endl;
    service->close();
    return 1;
  }

  auto stopper = std::make_shared<Stopper>(server);
  std::thread([stopper] { watch_parent(stopper); }).detach();

  try {
    write_ready_file(ready_path, server->port());
  } catch (const std::exception& e) {
    std::cerr << "backend_entry: " << e.what() << std::endl;
    server->server_close();
    service->close();
    return 1;
  }

  server->serve_forever(signals->fd(), [&] {
    signals->drain();
    stopper->stop();
  });

  server->server_close();
  service->close();
  std::error_code ec;
  std::filesystem::remove(ready_path, ec);
  return 0;
}

}  // namespace
}  // namespace lumivane

int main(int argc, char** argv) { return lumivane::run(argc, argv); }
