// Runs inside the private test network, where dpro0 carries 169.254.105.31.
#include <gtest/gtest.h>

#include <chrono>

#include "ui/backend/controller_service.hpp"

namespace lumivane {
namespace {

// The ten-second limit on the wait makes a command that never finishes fail the test instead of
// hanging it, and the snapshot is taken only after get has returned, so it shows the finished
// command.
TEST(DemoDiscover, ListsTheDemoCandidateForAHostAddressWithoutAnEvent) {
  auto service = ControllerService::create(true, {});
  auto future = service->submit("discover", R"({"local_ip": "169.254.105.31"})"_json);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get());
  Json state = service->snapshot();
  EXPECT_EQ(state["candidates"], Json::parse(R"(["169.254.217.249"])"));
  EXPECT_TRUE(state["events"].empty());
  service->close();
}

}  // namespace
}  // namespace lumivane
