// The request handler as the server calls it, bound to a device-mode service whose connect
// job is held open by the test, inside the private test network (where 169.254.105.31 is an
// interface of the host side).

#include "tests/support/test_network.hpp"
#include "ui/run/request_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "tests/support/eventually.hpp"
#include "ui/backend/controller_service.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/json.hpp"
#include "ui/metering/metered_device.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

constexpr const char* TOKEN = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
constexpr const char* TIMEOUT_TEXT = "The device is taking longer than expected. Check its connection before retrying.";

RequestHead post_head(const std::string& target) {
  return RequestHead{"POST", target, "HTTP/1.0", {{"Host", "127.0.0.1:8767"}, {"X-DPRO-Token", TOKEN}}};
}

std::string error_of(const Response& response) { return parse_json_text(response.body).value("error", ""); }

TEST(HandlerJobWait, TheServedHandlerWaitsSixtySeconds) {
  const auto service = ControllerService::create(true, {});
  EXPECT_EQ(make_handler(service, TOKEN)->job_wait(), 60s);
  service->close();
}

// A job that outlasts the handler's wait is answered 504 with the fixed text, and goes on
// running: the service stays busy and refuses the next POST until the job has ended.
TEST(HandlerJobWait, AJobOutlastingTheWaitIs504AndRunsOn) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The factory makes no device and sends nothing: it holds the connect job until released.
  const auto service = ControllerService::create(
      false, [released](const std::string&, const std::string&) -> std::shared_ptr<MeteredDevice> {
        released.wait_for(30s);
        throw NetworkError("The held connect was released.");
      });
  const Handler handler(service, TOKEN, 8767, "static", 300ms);

  const auto start = std::chrono::steady_clock::now();
  const Response timed_out = handler.on_body(
      post_head("/api/connect"), testing::CONNECT_BODY);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_EQ(error_of(timed_out), TIMEOUT_TEXT);
  EXPECT_EQ(service->snapshot()["busy"], "connect");

  const Response busy = handler.on_body(post_head("/api/refresh"), "{}");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(error_of(busy), "Another operation is in progress. Please wait.");

  release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return service->snapshot()["busy"].is_null(); }, 10s));
  EXPECT_EQ(service->snapshot()["error"], "The held connect was released.");
  service->close();
}

}  // namespace
}  // namespace lumivane
