// The preset routes never wait for the device's job queue: while a connect job is held open
// (inside the private test network, where 169.254.105.31 is an interface of the host side),
// they answer at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_network.hpp"
#include "ui/backend/controller_service.hpp"
#include "ui/backend/preset_store.hpp"
#include "ui/common/errors.hpp"
#include "ui/metering/metered_device.hpp"
#include "ui/run/http_server.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PresetRoutesBusy, AnswerWhileADeviceJobRuns) {
  std::string pattern = (fs::temp_directory_path() / "lumivane-busy-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto service = ControllerService::create(
      false, [released](const std::string&, const std::string&) -> std::shared_ptr<MeteredDevice> {
        released.wait_for(30s);
        throw NetworkError("The held connect was released.");
      });
  HttpServer server(0, make_handler(service, "token", std::make_shared<PresetStore>(folder)));
  std::thread loop([&] { server.serve_forever(); });
  std::thread connect([&] { testing::post(server.port(), "/api/connect", "token", testing::CONNECT_BODY); });
  ASSERT_TRUE(testing::eventually([&] { return service->snapshot()["busy"] == "connect"; }, 10s));

  const auto start = std::chrono::steady_clock::now();
  const auto saved = testing::post(server.port(), "/api/presets/delete", "token", R"({"revision": 0, "name": "A"})");
  EXPECT_EQ(saved.status, 409);  // no such preset, answered by the store, not "busy"
  EXPECT_NE(saved.body.find("No preset is named"), std::string::npos) << saved.body;
  EXPECT_EQ(testing::get(server.port(), "/api/presets").status, 200);
  EXPECT_EQ(service->snapshot()["busy"], "connect");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  release.set_value();
  connect.join();
  server.shutdown();
  loop.join();
  service->close();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace lumivane
