#pragma once
// The backend as its parent starts it, for process-level tests: a child process with a
// ready file and a lifetime pipe, plus its port and token once it is ready.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "ui/common/json.hpp"

namespace lumivane::testing {

bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds timeout);

// The "error" member of a JSON error answer, or a description of what came instead.
std::string error_of(const HttpResponse& r);

// Writes the store's settings file in `data_dir` as a page would have left it, with
// `settings` merged over empty ones (such as {"auto_reconnect": false}).
void write_store_settings(const std::filesystem::path& data_dir, const Json& settings);

class Backend {
 public:
  // Starts `program` (backend_entry by default) with --ready-file and `extra` arguments,
  // through `wrapper` (a command that ends by running its arguments) when one is given.
  // Its presets and settings live in data_dir(), beside the ready file, never in the
  // user's own folder; a backend started again with the same ready file finds them again.
  explicit Backend(const std::filesystem::path& ready, std::vector<std::string> extra = {"--demo"},
                   const std::string& program = "backend_entry", std::vector<std::string> wrapper = {});
  // Waits for the ready file, then reads the port and the token.
  bool start();
  ChildProcess& child() { return *child_; }
  int port() const { return port_; }
  std::filesystem::path data_dir() const { return ready_.parent_path() / "data"; }
  const std::string& token() const { return token_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  HttpResponse get(const std::string& target) const { return testing::get(port_, target); }
  HttpResponse post(const std::string& target, const std::string& body) const {
    return testing::post(port_, target, token_, body);
  }

 private:
  std::filesystem::path ready_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  std::string token_;
};

}  // namespace lumivane::testing
