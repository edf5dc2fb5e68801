// The backend as its parent starts it: a child process with a ready file and a lifetime pipe,
// driven by a real HTTP client.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/backend_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "ui/common/json.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Backend;
using testing::ChildProcess;
using testing::TempDir;
using testing::error_of;
using testing::read_file;
namespace http = lumivane::testing;

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.start()) << backend_.child().err(); }
  void TearDown() override {
    backend_.child().close_stdin();
    EXPECT_EQ(backend_.child().wait(10s), 0);
  }
  TempDir dir_;
  Backend backend_{dir_.path() / "ready.json"};
};

TEST_F(BackendTest, ReadyFileNamesTheRealPortAndPid) {
  const std::string text = read_file(dir_.path() / "ready.json");
  EXPECT_EQ(text, "{\"url\": \"http://127.0.0.1:" + std::to_string(backend_.port()) +
                      "\", \"pid\": " + std::to_string(backend_.child().pid()) + "}");
  EXPECT_NE(backend_.port(), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "ready.tmp"));
}

TEST_F(BackendTest, EveryAnswerCarriesTheHeadersInOrder) {
  const std::vector<std::string> want_names = {"Server", "Date", "Content-Type", "Content-Length",
                                               "Cache-Control", "X-Content-Type-Options",
                                               "Content-Security-Policy"};
  struct Case {
    const char* name;
    http::HttpResponse response;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"state", http::get(backend_.port(), "/api/state"), 200, "application/json"},
      {"page", http::get(backend_.port(), "/"), 200, "text/html"},
      {"script", http::get(backend_.port(), "/app.js"), 200, "text/javascript"},
      {"styles", http::get(backend_.port(), "/styles.css"), 200, "text/css"},
      {"icon", http::get(backend_.port(), "/favicon.svg"), 200, "image/svg+xml"},
      {"not found", http::get(backend_.port(), "/nope"), 404, "application/json"},
      {"bad token", http::post(backend_.port(), "/api/refresh", "x", "{}"), 403, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response.status, c.status);
    EXPECT_TRUE(c.response.status_line.starts_with("HTTP/1.0 ")) << c.response.status_line;
    std::vector<std::string> names;
    for (const auto& [k, v] : c.response.headers) names.push_back(k);
    EXPECT_EQ(names, want_names);
    EXPECT_EQ(c.response.header("Content-Type"), c.type);
    EXPECT_EQ(c.response.header("Content-Length"), std::to_string(c.response.body.size()));
    EXPECT_EQ(c.response.header("Cache-Control"), "no-store");
    EXPECT_EQ(c.response.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(c.response.header("Content-Security-Policy"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:; "
              "connect-src 'self'; frame-ancestors 'none'");
  }
}

TEST_F(BackendTest, HostMustNameThisServer) {
  const std::string port = std::to_string(backend_.port());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  const Case cases[] = {
      {"loopback address", {{"Host", "127.0.0.1:" + port}}, 200},
      {"localhost", {{"Host", "localhost:" + port}}, 200},
      {"first Host counts", {{"Host", "localhost:" + port}, {"Host", "evil.example"}}, 200},
      {"name in capitals", {{"Host", "LOCALHOST:" + port}}, 403},
      {"no port", {{"Host", "127.0.0.1"}}, 403},
      {"IPv6 loopback", {{"Host", "[::1]:" + port}}, 403},
      {"another port", {{"Host", "127.0.0.1:1"}}, 403},
      {"the port with a digit added", {{"Host", "127.0.0.1:" + port + "0"}}, 403},
      {"a prefix of the port", {{"Host", "localhost:" + port.substr(0, port.size() - 1)}}, 403},
      {"another name", {{"Host", "evil.example:" + port}}, 403},
      {"missing", {}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::HttpRequest req;
    req.target = "/api/state";
    req.headers = c.headers;
    auto r = http::send(backend_.port(), req);
    EXPECT_EQ(r.status, c.want);
    if (c.want == 403) { EXPECT_EQ(error_of(r), "Invalid host."); }
  }
}

TEST_F(BackendTest, GetRoutes) {
  struct Case {
    const char* target;
    int status;
    const char* body_contains;
  };
  const Case cases[] = {
      {"/", 200, "<title>Lumivane</title>"},
      {"/?v=2", 200, "id=\"signal-groups\""},
      {"/api/state?x=1", 200, "\"connected\": true"},
      {"/api/meters", 200, "\"status\": \"demo\""},
      {"/api/config", 200, "\"app_id\": \"lumivane-ui\""},
      {"/index.html", 404, "Not found."},
      {"/API/STATE", 404, "Not found."},
      {"/api/set", 404, "Not found."},
      {"/../CMakeLists.txt", 404, "Not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http::get(backend_.port(), c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.body_contains), std::string::npos) << r.body.substr(0, 300);
  }
}

TEST_F(BackendTest, ConfigNeedsNoTokenAndHoldsTheRunsToken) {
  Json config = parse_json_text(http::get(backend_.port(), "/api/config").body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : config.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "token", "interfaces", "demo"}));
  EXPECT_EQ(config["token"].get<std::string>().size(), 43u);
  EXPECT_TRUE(config["interfaces"].is_array());
  EXPECT_EQ(config["demo"], true);
}

TEST_F(BackendTest, PostRefusals) {
  const std::string host = backend_.host();
  const std::string& token = backend_.token();
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string error;  // empty: only the status is checked
  };
  auto request = [&](const std::string& target, const std::string& extra, const std::string& body) {
    return "POST " + target + " HTTP/1.0\r\nHost: " + host + "\r\nX-DPRO-Token: " + token + "\r\n" + extra +
           "\r\n" + body;
  };
  const std::string reload = "Reload this local control page and try again.";
  const Case cases[] = {
      {"no token", "POST /api/refresh HTTP/1.0\r\nHost: " + host + "\r\nContent-Length: 2\r\n\r\n{}", 403, reload},
      {"token of an earlier run",
       "POST /api/refresh HTTP/1.0\r\nHost: " + host + "\r\nX-DPRO-Token: " + std::string(43, 'A') +
           "\r\nContent-Length: 2\r\n\r\n{}",
       403, reload},
      {"bad host with the token",
       "POST /api/refresh HTTP/1.0\r\nHost: localhost\r\nX-DPRO-Token: " + token + "\r\nContent-Length: 2\r\n\r\n{}",
       403, reload},
      {"no token outside the api", "POST /x HTTP/1.0\r\nHost: " + host + "\r\n\r\n", 403, reload},
      {"path outside the api", request("/x", "Content-Length: 2\r\n", "{}"), 404, "Not found."},
      {"no length (chunked)", request("/api/refresh", "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"), 400,
       "Invalid request size."},
      {"length zero", request("/api/refresh", "Content-Length: 0\r\n", ""), 400, "Invalid request size."},
      {"negative length", request("/api/refresh", "Content-Length: -2\r\n", "{}"), 400, "Invalid request size."},
      {"length over 4096", request("/api/refresh", "Content-Length: 4097\r\n", std::string(4097, ' ')), 400,
       "Invalid request size."},
      {"length not a number", request("/api/refresh", "Content-Length: two\r\n", "{}"), 400, ""},
      {"array body", request("/api/refresh", "Content-Length: 2\r\n", "[]"), 400, "Expected a JSON object."},
      {"string body", request("/api/refresh", "Content-Length: 4\r\n", "\"x\"\n"), 400, "Expected a JSON object."},
      {"not JSON", request("/api/refresh", "Content-Length: 3\r\n", "{x}"), 400, ""},
      {"invalid UTF-8", request("/api/refresh", "Content-Length: 5\r\n", "\"\xff\xfe\"  "), 400, ""},
      {"query string is part of the action", request("/api/refresh?x=1", "Content-Length: 2\r\n", "{}"), 400,
       "Unknown action."},
      {"no action", request("/api/", "Content-Length: 2\r\n", "{}"), 400, "Unknown action."},
      {"trailing slash", request("/api/set/", "Content-Length: 2\r\n", "{}"), 400, "Unknown action."},
      {"other method", "PUT /api/state HTTP/1.0\r\nHost: " + host + "\r\n\r\n", 501, ""},
      {"HEAD is not served", "HEAD / HTTP/1.0\r\nHost: " + host + "\r\n\r\n", 501, ""},
      {"garbage request line", "hello\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::send_raw(backend_.port(), c.raw);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 400);
    if (!c.error.empty()) { EXPECT_EQ(error_of(r), c.error); }
    if (c.error.empty() && r.status == 400) { EXPECT_NE(error_of(r), ""); }
  }
  // The backend is still serving after all of that.
  EXPECT_EQ(http::get(backend_.port(), "/api/state").status, 200);
}

TEST_F(BackendTest, ActionsAnswerTheStateRecord) {
  auto r = backend_.post("/api/disconnect", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  Json state = parse_json_text(r.body);
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["busy"], nullptr);
  EXPECT_EQ(state["events"][0]["text"], "Disconnected. Last confirmed values retained.");

  // A body of exactly 4096 bytes is accepted.
  std::string padded = "{}" + std::string(4094, ' ');
  EXPECT_EQ(backend_.post("/api/connect", padded).status, 200);

  r = backend_.post("/api/set", R"({"group": "input", "field": "gain", "channel": 1, "value": 27})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Input 1 \\u00b7 gain \\u2192 27 dB \\u00b7 demo"), std::string::npos) << r.body;
  for (unsigned char c : r.body) EXPECT_LT(c, 0x80);

  r = backend_.post("/api/set", R"({"group": "input", "field": "gain", "channel": 1, "value": 25})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "Gain must be 0–66 dB in 3 dB steps.");
}

TEST_F(BackendTest, AClientThatStallsDoesNotHoldOthersUp) {
  // Half a request head, then silence. Its connection is queued before the next one, so a
  // server that read its connections one at a time would be stuck on it for the read deadline.
  const std::string half_head = "GET /api/state HTTP/1.0\r\nHost: ";
  const FileDescriptor stalled = http::connect_loopback(backend_.port());
  ASSERT_TRUE(stalled);
  ASSERT_EQ(http::send_some(stalled, half_head), half_head.size());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http::get(backend_.port(), "/api/state").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Lifetime: how the parent ends the backend.
class BackendLifetime : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path ready_ = dir_.path() / "ready.json";
};

// Each way of stopping ends the backend once, with status 0, its ready file removed and
// nothing on standard output.
TEST_F(BackendLifetime, EveryStopEndsItOnceAndRemovesTheReadyFile) {
  struct Case {
    const char* name;
    const char* ready_name;
    bool started;  // whether the backend is serving before the stop
    std::function<void(Backend&)> stop;
  };
  const Case cases[] = {
      {"end of standard input; lines before it are ignored", "ready.json", true,
       [](Backend& b) {
         b.child().write_stdin("anything at all\n");
         EXPECT_EQ(http::get(b.port(), "/api/state").status, 200);
         b.child().close_stdin();
       }},
      {"SIGTERM, repeated, then end of input", "ready.json", true,
       [](Backend& b) {
         b.child().signal(SIGTERM);
         b.child().signal(SIGTERM);
         b.child().close_stdin();
       }},
      {"SIGINT, then SIGTERM and end of input", "ready.json", true,
       [](Backend& b) {
         b.child().signal(SIGINT);
         b.child().signal(SIGTERM);
         b.child().close_stdin();
       }},
      {"standard input closed at once", "ready.json", false, [](Backend& b) { b.child().close_stdin(); }},
      {"a ready path ending in .tmp is written in place", "ready.tmp", true,
       [](Backend& b) { b.child().close_stdin(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ready = dir_.path() / c.ready_name;
    Backend b(ready);
    if (c.started) {
      ASSERT_TRUE(b.start()) << b.child().err();
    }
    c.stop(b);
    EXPECT_EQ(b.child().wait(10s), 0) << b.child().err();
    EXPECT_FALSE(fs::exists(ready));
    EXPECT_FALSE(fs::exists(dir_.path() / "ready.tmp"));
    EXPECT_EQ(b.child().out(), "");
  }
}

TEST_F(BackendLifetime, ReplacesAReadyFileOfAnEarlierRun) {
  std::ofstream(ready_) << "{\"url\": \"http://127.0.0.1:1\", \"pid\": 1}";
  Backend b(ready_);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_file(ready_).find("\"pid\": " + std::to_string(b.child().pid())) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  b.child().close_stdin();
  EXPECT_EQ(b.child().wait(10s), 0);
}

TEST_F(BackendLifetime, ATmpReadyPathIsWrittenInPlace) {
  const fs::path tmp_ready = dir_.path() / "ready.tmp";
  Backend b(tmp_ready);
  ASSERT_TRUE(b.start());
  b.child().close_stdin();
  EXPECT_EQ(b.child().wait(10s), 0);
  EXPECT_FALSE(fs::exists(tmp_ready));
}

TEST_F(BackendLifetime, CommandLineAndStartFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"ready file missing", {"--demo"}, 2},
      {"unknown option", {"--ready-file", ready_.string(), "--frobnicate"}, 2},
      {"help", {"--help"}, 0},
      {"ready directory missing", {"--ready-file", (dir_.path() / "missing" / "ready.json").string()}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {http::build_path("backend_entry")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv);
    EXPECT_EQ(child.wait(10s), c.status);
    if (c.status != 0) { EXPECT_NE(child.err(), ""); }
    if (c.status == 2) { EXPECT_NE(child.err().find("Usage"), std::string::npos) << child.err(); }
    EXPECT_FALSE(fs::exists(ready_));
  }
}

}  // namespace
}  // namespace lumivane
