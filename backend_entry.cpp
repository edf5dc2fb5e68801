// The lifetime-bound backend: serves the page and its API on an ephemeral loopback port,
// announces the URL through the ready file, and ends when its parent closes standard input
// or sends SIGTERM/SIGINT.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ui/backend/controller_service.hpp"
#include "ui/common/cli.hpp"
#include "ui/common/descriptor_limit.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/fd.hpp"
#include "ui/common/json.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/common/signal_pipe.hpp"
#include "ui/common/socket_io.hpp"
#include "ui/common/token.hpp"
#include "ui/metering/metered_device.hpp"
#include "ui/run/http_server.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {
namespace {

// Writes the ready file in one step: the text goes to a new file beside it, created
// exclusively under an unpredictable name with mode 0600 (so a link planted in a shared
// directory is never followed), which is then renamed over the ready path.
void write_ready_file(const std::filesystem::path& ready, int port) {
  Json content = Json::object();
  content["url"] = "http://127.0.0.1:" + std::to_string(port);
  content["pid"] = static_cast<long long>(::getpid());
  const std::string text = dump_json(content);
  std::string tmp = ready.string() + ".XXXXXX";
  FileDescriptor out(::mkstemp(tmp.data()));
  if (!out) throw Failure("Cannot write " + ready.string() + ": " + os_message(errno));
  ::fcntl(out.get(), F_SETFD, FD_CLOEXEC);
  try {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Failure("Cannot write " + tmp + ": " + os_message(errno));
      done += static_cast<std::size_t>(n);
    }
    if (::close(out.release()) != 0) throw Failure("Cannot write " + tmp + ": " + os_message(errno));
    if (::rename(tmp.c_str(), ready.c_str()) != 0) {
      throw Failure("Cannot write " + ready.string() + ": " + os_message(errno));
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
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
  while (read_some(STDIN_FILENO, &byte, 1, NO_DEADLINE).count > 0) {
  }
  stopper->stop();
}

}  // namespace

// The backend's device: a metered device made without a transmit sink, so it prints its
// progress, link and receive-error lines but no line per frame sent.
class QuietDevice : public MeteredDevice {
 public:
  QuietDevice(std::string local_ip, std::string device_ip)
      : MeteredDevice(std::move(local_ip), std::move(device_ip), {.progress = print_lines, .transmit = {}}) {}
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
  raise_descriptor_limit();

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
