// The request handler as the server calls it, bound to a device-mode service whose connect
// job is held open by the test, inside the private test network (where 169.254.105.31 is an
// interface of the host side).

#include "tests/support/test_network.hpp"
#include "ui/run/request_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// What the handler decides from a head alone: "body N" when it asks for N body bytes, else
// the status and error text of its answer.
std::string decision(const Handler& handler, const RequestHead& head) {
  const auto first = handler.on_head(head);
  if (const auto* need = std::get_if<NeedBody>(&first)) return "body " + std::to_string(need->length);
  const auto& response = std::get<Response>(first);
  return std::to_string(response.status) + " " + error_of(response);
}

class HandlerHead : public ::testing::Test {
 protected:
  ~HandlerHead() override { service->close(); }
  std::shared_ptr<ControllerService> service = ControllerService::create(true, {});
  Handler handler{service, TOKEN, 8767, "static"};
};

TEST_F(HandlerHead, OnlyTheExactTokenPasses) {
  const std::string token = TOKEN;
  const std::string reload = "403 Reload this local control page and try again.";
  struct Case {
    std::string name;  // why the token passes or not
    std::optional<std::string> token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the run's token", token, "body 2"},
      {"no token header", std::nullopt, reload},
      {"empty", "", reload},
      {"first character dropped: a suffix", token.substr(1), reload},
      {"last character dropped: a true prefix", token.substr(0, token.size() - 1), reload},
      {"one character more: the token is a prefix of it", token + "x", reload},
      {"last character changed", token.substr(0, token.size() - 1) + "H", reload},
      {"other case", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg", reload},
      {"a token of an earlier run", std::string(43, 'A'), reload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head{"POST", "/api/refresh", "HTTP/1.0", {{"Host", "127.0.0.1:8767"}, {"Content-Length", "2"}}};
    if (c.token) head.headers.emplace_back("X-DPRO-Token", *c.token);
    EXPECT_EQ(decision(handler, head), c.want);
  }
}

TEST_F(HandlerHead, WithoutLanAccessThePanelsRouteAnswersThatItIsOff) {
  // Every page load asks; a 404 would be an error in every browser's console.
  const auto lan = handler.on_head(RequestHead{"GET", "/api/lan", "HTTP/1.0", {{"Host", "127.0.0.1:8767"}}});
  const auto& answer = std::get<Response>(lan);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"enabled": false})");
  const auto config = handler.on_head(RequestHead{"GET", "/api/config", "HTTP/1.0", {{"Host", "127.0.0.1:8767"}}});
  const Json body = parse_json_text(std::get<Response>(config).body);
  std::vector<std::string> members;
  for (const auto& [key, value] : body.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"app_id", "token", "interfaces", "demo"}));
}

TEST_F(HandlerHead, ContentLengthIsOneDecimalIntegerThatRepeatsOnlyAlike) {
  const std::string not_whole = "400 Content-Length must be a whole number.";
  const std::string conflicting = "400 Conflicting Content-Length headers.";
  const std::string bad_size = "400 Invalid request size.";
  struct Case {
    std::string name;
    std::vector<std::string> lengths;  // one Content-Length header each
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", {"10"}, "body 10"},
      {"white space and a plus sign", {" \t+10 "}, "body 10"},
      {"leading zeros", {"0010"}, "body 10"},
      {"the same length twice", {"10", "10"}, "body 10"},
      {"the same value written alike but for its sign", {"10", "+10"}, "body 10"},
      {"none", {}, bad_size},
      {"negative", {"-10"}, bad_size},
      {"largest", {"4096"}, "body 4096"},
      {"one past the largest", {"4097"}, bad_size},
      {"more digits than any integer holds", {std::string(40, '9')}, bad_size},
  };
  const std::vector<Case> bad = {
      // A length read as 10 here would leave the body's end for another reader to guess.
      {"an underscore between digits", {"1_0"}, not_whole},
      {"two different lengths: the body is ambiguous", {"10", "12"}, conflicting},
      {"two different lengths, the second one larger", {"2", "4096"}, conflicting},
      {"a good length after a bad one", {"x", "10"}, not_whole},
      {"a list in one header", {"10, 10"}, not_whole},
      {"blank between digits", {"1 0"}, not_whole},
      {"hexadecimal", {"0x10"}, not_whole},
      {"a fraction", {"10.0"}, not_whole},
      {"a sign without digits", {"+"}, not_whole},
      {"two signs", {"+-10"}, not_whole},
      {"empty", {""}, not_whole},
      {"digits of another script", {"\xd9\xa1\xd9\xa0"}, not_whole},
  };
  for (const auto* table : {&cases, &bad}) {
    for (const Case& c : *table) {
      SCOPED_TRACE(c.name);
      RequestHead head = post_head("/api/refresh");
      for (const auto& length : c.lengths) head.headers.emplace_back("Content-Length", length);
      EXPECT_EQ(decision(handler, head), c.want);
    }
  }
}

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
