// The lifetime-bound backend: serves the page and its API on an ephemeral loopback port,
// announces the URL through the ready file, and ends when its parent closes standard input
// or sends SIGTERM/SIGINT.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ui/backend/controller_service.hpp"
#include "ui/common/cli.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/fd.hpp"
#include "ui/common/json.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/common/socket_io.hpp"
#include "ui/metering/metered_device.hpp"
#include "ui/run/web_front_end.hpp"

namespace lumivane {
namespace {

// The ready file this process wrote. It is removed at the end only while the path still
// names that very file: a backend started later on the same path keeps its own.
class ReadyFile {
 public:
  // Writes the file in one step: the text goes to a new file beside it, created exclusively
  // under a short unpredictable name with mode 0600 (so a link planted in a shared directory
  // is never followed, and a ready name of any allowed length still leaves room for it),
  // which is then renamed over the ready path.
  ReadyFile(std::filesystem::path path, int port);
  ~ReadyFile();
  ReadyFile(const ReadyFile&) = delete;
  ReadyFile& operator=(const ReadyFile&) = delete;

 private:
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

ReadyFile::ReadyFile(std::filesystem::path path, int port) : path_(std::move(path)) {
  Json content = Json::object();
  content["url"] = "http://127.0.0.1:" + std::to_string(port);
  content["pid"] = static_cast<long long>(::getpid());
  const std::string text = dump_json(content);
  const std::filesystem::path& ready = path_;
  const std::filesystem::path folder = ready.has_parent_path() ? ready.parent_path() : ".";
  std::string tmp = (folder / ".lumivane-XXXXXX").string();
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
    struct stat made {};
    if (::fstat(out.get(), &made) != 0) throw Failure("Cannot write " + tmp + ": " + os_message(errno));
    device_ = made.st_dev;
    inode_ = made.st_ino;
    if (::close(out.release()) != 0) throw Failure("Cannot write " + tmp + ": " + os_message(errno));
    if (::rename(tmp.c_str(), ready.c_str()) != 0) {
      throw Failure("Cannot write " + ready.string() + ": " + os_message(errno));
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

ReadyFile::~ReadyFile() {
  struct stat now {};
  if (::lstat(path_.c_str(), &now) != 0) return;  // already gone
  if (now.st_dev == device_ && now.st_ino == inode_) ::unlink(path_.c_str());
}

void watch_parent(const std::function<void()>& stop) {
  char byte;
  while (read_some(STDIN_FILENO, &byte, 1, NO_DEADLINE).count > 0) {
  }
  stop();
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

  // Made first so that it goes last: the file is removed once the server and the service
  // are closed.
  std::optional<ReadyFile> ready;
  std::optional<WebFrontEnd> front_end;
  try {
    // From here on SIGTERM and SIGINT lead to the orderly end, on the main thread.
    front_end.emplace(demo, quiet_device_factory(), 0);
    std::thread([stop = front_end->stop_request()] { watch_parent(stop); }).detach();
    ready.emplace(ready_path, front_end->port());
  } catch (const std::exception& e) {
    std::cerr << "backend_entry: " << e.what() << std::endl;
    return 1;
  }
  front_end->serve();
  return 0;
}

}  // namespace
}  // namespace lumivane

int main(int argc, char** argv) { return lumivane::run(argc, argv); }
