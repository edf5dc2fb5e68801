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

namespace lumivane::testing {

bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds timeout);

// The "error" member of a JSON error answer, or a description of what came instead.
std::string error_of(const HttpResponse& r);

class Backend {
 public:
  // Starts `program` (backend_entry by default) with --ready-file and `extra` arguments,
  // through `wrapper` (a command that ends by running its arguments) when one is given.
  explicit Backend(const std::filesystem::path& ready, std::vector<std::string> extra = {"--demo"},
                   const std::string& program = "backend_entry", std::vector<std::string> wrapper = {});
  // Waits for the ready file, then reads the port and the token.
  bool start();
  ChildProcess& child() { return *child_; }
  int port() const { return port_; }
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
