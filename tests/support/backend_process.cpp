/*
 * Launches the backend as a child process and learns how to reach it. The constructor only starts
 * the program; start() then waits for the ready file, takes the port from its url and fetches the
 * token from /api/config. Until start() has returned true, port() is 0 and token() is empty, so
 * requests have to come after it.
 */
#include "tests/support/backend_process.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "ui/common/json.hpp"

namespace lumivane::testing {

namespace fs = std::filesystem;

bool wait_for_file(const fs::path& p, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string error_of(const HttpResponse& r) {
  try {
    return parse_json_text(r.body).value("error", std::string("<no error member>"));
  } catch (...) {
    return "<not JSON: " + r.body + ">";
  }
}

Backend::Backend(const fs::path& ready, std::vector<std::string> extra, const std::string& program,
                 std::vector<std::string> wrapper)
    : ready_(ready) {
  // The wrapper goes first, so its command becomes argv[0] when one is given; otherwise the built
  // program is argv[0] itself.
  std::vector<std::string> argv = std::move(wrapper);
  for (std::string arg : {build_path(program), std::string("--ready-file"), ready.string()}) argv.push_back(arg);
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"LUMIVANE_DATA_DIR=" + data_dir().string()});
}

void write_store_settings(const fs::path& data_dir, const Json& settings) {
  Json merged = {{"interface", nullptr}, {"device", nullptr}, {"safes", Json::array()},
                 {"channel_names", Json::object()}, {"preset_order", Json::array()}};
  // Replaces whole top-level values: a given "channel_names" object takes the place of the default
  // one and is not merged into it.
  for (const auto& item : settings.items()) merged[item.key()] = item.value();
  fs::create_directories(data_dir);
  std::ofstream(data_dir / "settings.json") << dump_json(Json{{"revision", 1}, {"settings", merged}});
}

bool Backend::start() {
  if (!wait_for_file(ready_, std::chrono::seconds(10))) return false;
  // A ready path ending in .tmp is written in place, so it can be seen before it is whole.
  Json ready;
  // This is a second ten seconds, counted from when the file first appeared, not what was left of
  // the first wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      ready = parse_json_text(read_file(ready_));
      if (ready.contains("url")) break;
    } catch (const std::exception&) {
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string url = ready["url"];
  // Takes the digits after the last colon: a url ending in ":8123/" gives 8123, since stoi stops
  // at the slash.
  port_ = std::stoi(url.substr(url.rfind(':') + 1));
  token_ = parse_json_text(testing::get(port_, "/api/config").body)["token"];
  return true;
}

}  // namespace lumivane::testing
