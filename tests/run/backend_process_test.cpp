// The backend as its parent starts it: a child process with a ready file and a lifetime pipe,
// driven by a real HTTP client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/backend_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "ui/common/descriptors.hpp"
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

// Gives each test a backend of its own and ends it the way a parent does, by closing its standard
// input. The exit status is checked in TearDown, so a test here also fails when the backend served
// well but ended badly.
class BackendTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies can rely on a backend
  // that has started.
  void SetUp() override { ASSERT_TRUE(backend_.start()) << backend_.child().err(); }
  void TearDown() override {
    backend_.child().close_stdin();
    EXPECT_EQ(backend_.child().wait(10s), 0);
  }
  // Must stay declared before backend_, whose initializer uses its path. Members are destroyed in
  // reverse order, so the folder also outlives the backend.
  TempDir dir_;
  Backend backend_{dir_.path() / "ready.json"};
};

TEST_F(BackendTest, ReadyFileNamesTheRealPortAndPid) {
  const std::string text = read_file(dir_.path() / "ready.json");
  // The whole text is compared, so key order and spacing are fixed too, not just the values.
  EXPECT_EQ(text, "{\"url\": \"http://127.0.0.1:" + std::to_string(backend_.port()) +
                      "\", \"pid\": " + std::to_string(backend_.child().pid()) + "}");
  EXPECT_NE(backend_.port(), 0);
  // The temporary name must be gone once the ready file is in place.
  EXPECT_FALSE(fs::exists(dir_.path() / "ready.tmp"));
}

TEST_F(BackendTest, EveryAnswerCarriesTheHeadersInOrder) {
  // Compared as a vector, so a missing, extra, repeated or reordered header fails. The error
  // answers below must carry the same list as the pages.
  const std::vector<std::string> want_names = {"Server", "Date", "Content-Type", "Content-Length",
                                               "Cache-Control", "X-Content-Type-Options",
                                               "Content-Security-Policy"};
  struct Case {
    const char* name;
    http::HttpResponse response;
    int status;
    const char* type;
  };
  // The requests run while this array is built, so all the answers are already in hand when the
  // first one is checked.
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
    // The length counts bytes, not characters, which matters for a page with text outside ASCII.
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
    // The headers are given as a list of pairs, so a case can send Host twice or leave it out.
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
  // On GET the query string is ignored when the route is chosen, so /?v=2 is still the page. Paths
  // are matched by case, the page has no second name /index.html, and an action such as /api/set
  // is not found by GET.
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
  // Collects the keys in the order the answer gives them; the comparison below depends on that
  // order.
  for (const auto& [k, v] : config.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "token", "interfaces", "demo"}));
  // The made-up stale tokens in other tests have this same length, so they are refused for their
  // content and not for their size.
  EXPECT_EQ(config["token"].get<std::string>().size(), 43u);
  EXPECT_TRUE(config["interfaces"].is_array());
  EXPECT_EQ(config["demo"], true);
}

// Sends raw bytes, since many of these requests are malformed on purpose. The cases also fix the
// order of the checks: a POST to /x is answered 403 without the token and 404 with it, so the
// token is judged before the path.
TEST_F(BackendTest, PostRefusals) {
  const std::string host = backend_.host();
  const std::string& token = backend_.token();
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string error;  // empty: only the status is checked
  };
  // Builds a request with a good Host and token, so that what a case adds after them is the only
  // reason for a refusal. The caller supplies Content-Length itself, which lets a case leave it
  // out or make it wrong.
  auto request = [&](const std::string& target, const std::string& extra, const std::string& body) {
    return "POST " + target + " HTTP/1.0\r\nHost: " + host + "\r\nX-DPRO-Token: " + token + "\r\n" + extra +
           "\r\n" + body;
  };
  const std::string reload = "Reload this local control page and try again.";
  // Texts with a NUL byte are built with an explicit length, because a string made from a plain
  // literal would stop at the NUL. In the first such case the JSON object takes bytes 0 to 54, so
  // the NUL is at position 55, and the 12 bytes from there on make 68. The deep nesting body has
  // 12 + 2035 + 2035 + 1 = 4083 bytes, which keeps it under the 4096 limit so that the depth is
  // what refuses it.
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
      {"the phones' panel, in a program without LAN access", request("/api/lan/code", "Content-Length: 2\r\n", "{}"), 400,
       "Unknown action."},
      {"NUL byte ends nothing: the text after it counts",
       request("/api/set", "Content-Length: 68\r\n",
               std::string("{\"group\":\"input\",\"field\":\"gain\",\"channel\":1,\"value\":33}\0 garbage ]]]", 68)),
       400, "Invalid JSON: NUL byte at position 55."},
      {"NUL byte before bytes that are not text", request("/api/set", "Content-Length: 4\r\n", std::string("{}\0\xff", 4)),
       400, "Invalid JSON: NUL byte at position 2."},
      {"nesting deeper than any request needs",
       request("/api/connect", "Content-Length: 4083\r\n",
               "{\"local_ip\":" + std::string(2035, '[') + std::string(2035, ']') + "}"),
       400, "Invalid JSON: nested deeper than 64 levels."},
      {"a user's text with U+0000 is carried whole",
       request("/api/discover", "Content-Length: 24\r\n", R"({"local_ip": "a\u0000b"})"), 400,
       std::string("'a\0b' does not appear to be an IPv4 address", 43)},
      {"other method", "PUT /api/state HTTP/1.0\r\nHost: " + host + "\r\n\r\n", 501, ""},
      {"HEAD is not served", "HEAD / HTTP/1.0\r\nHost: " + host + "\r\n\r\n", 501, ""},
      {"garbage request line", "hello\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::send_raw(backend_.port(), c.raw);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 400);
    if (!c.error.empty()) { EXPECT_EQ(error_of(r), c.error); }
    // Where a case leaves the text open, a 400 must still explain itself with some error. The 501
    // answers are held to their status only.
    if (c.error.empty() && r.status == 400) { EXPECT_NE(error_of(r), ""); }
  }
  // The backend is still serving after all of that, and the event log holds whole texts.
  auto state = http::get(backend_.port(), "/api/state");
  // Fatal, because the next check parses the body as a state record.
  ASSERT_EQ(state.status, 200);
  // The newest event comes first. It is the refused discover request, as the three requests after
  // it put no event in front. The explicit length of 43 makes the comparison go on past the NUL.
  EXPECT_EQ(parse_json_text(state.body)["events"][0]["text"],
            std::string("'a\0b' does not appear to be an IPv4 address", 43));
}

// A successful action answers with the whole state after it, so a client needs no second request
// to see the effect.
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
  // The doubled backslashes look for the escapes as they are written in the raw body, not for the
  // characters they stand for.
  EXPECT_NE(r.body.find("Input 1 \\u00b7 gain \\u2192 27 dB \\u00b7 demo"), std::string::npos) << r.body;
  // Reads the bytes as unsigned, because where char is signed a byte from 0x80 up would be
  // negative and pass.
  for (unsigned char c : r.body) EXPECT_LT(c, 0x80);

  // 25 is within the range but is not a multiple of 3, while 27 above is, so this refusal comes
  // from the step and not from the limits.
  r = backend_.post("/api/set", R"({"group": "input", "field": "gain", "channel": 1, "value": 25})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "Gain must be 0–66 dB in 3 dB steps.");
}

// The status code of a raw answer, 0 when there is none.
int status_in(const std::string& raw) {
  // In "HTTP/1.0 200" the code is at positions 9 to 11, so an answer shorter than 12 characters
  // cannot hold one.
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return 0;
  return std::atoi(raw.substr(9, 3).c_str());
}

// A loopback client that writes a request head and its body separately.
class SplitClient {
 public:
  // A constructor cannot use the fatal assertions, which return from the function, so the outcome
  // is kept for the test to check through connected().
  explicit SplitClient(int port) : fd_(open_socket(SOCK_STREAM)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  // True only when one call took all the bytes; a partial write counts as a failure and is not
  // continued.
  bool write(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), send_flags()) == static_cast<ssize_t>(bytes.size());
  }
  // Closes the sending direction only. The server sees the end of the input, while its answer can
  // still be read.
  void end_writing() { ::shutdown(fd_.get(), SHUT_WR); }
  // Reads until the server ends its side; "" after a reset or when 5 s pass first.
  std::string read_to_end() {
    std::string got;
    // One deadline covers the whole read. The time left is worked out anew for each chunk, so a
    // server that sends byte by byte cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n < 0) return "";
      // An orderly end without data gives "<end>", so that a caller can tell it from the "" of a
      // reset or a timeout.
      if (n == 0) return got.empty() ? "<end>" : got;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  FileDescriptor fd_;
  bool connected_ = false;
};

// These refusals are decided from the request head, while the body may still be on its way.
// Closing a TCP socket with unread input can send a reset, and a reset can make the client lose an
// answer that was already sent.
TEST_F(BackendTest, AnAnswerGivenBeforeTheBodyIsReadReachesTheClient) {
  struct Case {
    const char* name;
    std::string token;
    std::size_t body;
    int status;
  };
  // 4097 is the first size over the limit and 8000 is well past it. The stale token is refused
  // although 5000 bytes would be too many as well, which shows that the token is judged first.
  const Case cases[] = {
      {"4097 bytes", backend_.token(), 4097, 400},
      {"8000 bytes", backend_.token(), 8000, 400},
      {"a stale token with 5000 bytes", std::string(43, 'A'), 5000, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "POST /api/refresh HTTP/1.0\r\nHost: " + backend_.host() + "\r\nX-DPRO-Token: " +
                             c.token + "\r\nContent-Length: " + std::to_string(c.body) + "\r\n\r\n";
    // Whether the body arrives before or after the answer is a matter of timing, so several rounds
    // give both orders a chance.
    for (int round = 0; round < 5; ++round) {
      // Head and body in two writes, the answer read after both.
      SplitClient eager(backend_.port());
      ASSERT_TRUE(eager.connected());
      // The result is not checked, as the server may answer and end its side while this client is
      // still writing.
      eager.write(head);
      eager.write(std::string(c.body, ' '));
      EXPECT_EQ(status_in(eager.read_to_end()), c.status);
    }
    // The body written after the whole answer came: the server still takes it, and the
    // connection ends cleanly instead of with a reset.
    SplitClient late(backend_.port());
    ASSERT_TRUE(late.connected());
    late.write(head);
    // Reads up to the server's end of sending, which uses up the answer, so the second read below
    // can report only how the connection itself ends.
    EXPECT_EQ(status_in(late.read_to_end()), c.status);
    late.write(std::string(c.body, ' '));
    // Tells the server that no more is coming, so it can finish taking the body and close.
    late.end_writing();
    // The answer was read already, so a clean end shows as "<end>"; a reset would give "".
    EXPECT_EQ(late.read_to_end(), "<end>");
  }
}

TEST_F(BackendTest, AClientThatStallsDoesNotHoldOthersUp) {
  // Half a request head, then silence. Its connection is queued before the next one, so a
  // server that read its connections one at a time would be stuck on it for the read deadline.
  const std::string half_head = "GET /api/state HTTP/1.0\r\nHost: ";
  const FileDescriptor stalled = http::connect_loopback(backend_.port());
  ASSERT_TRUE(stalled);
  // All of the half head must be on its way, or the stalled connection would not be in the state
  // this test is about.
  ASSERT_EQ(http::send_some(stalled, half_head), half_head.size());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http::get(backend_.port(), "/api/state").status, 200);
  // The 2 s bound leaves room for a slow machine while still catching a server that waits for the
  // stalled client.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Lifetime: how the parent ends the backend.
class BackendLifetime : public ::testing::Test {
 protected:
  // Declared before ready_, which is built from its path. Each test here starts its own backends,
  // as the start and the end are what is tested.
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
  // Repeated stops matter because a second signal, arriving while the first is handled, must not
  // kill the process and change its status. In the case that is not started, standard input may
  // close before the ready file exists; none may be left either way.
  const Case cases[] = {
      {"end of standard input; lines before it are ignored", "ready.json", true,
       [](Backend& b) {
         b.child().write_stdin("anything at all\n");
         // The answer shows that the line just written did not stop the backend, before the end of
         // input does.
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
    // The cases share one folder, so each must leave no ready file behind for the next to start
    // clean.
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
  // The stream is a temporary that closes at the end of this statement, so the old file is
  // complete before the backend starts.
  std::ofstream(ready_) << "{\"url\": \"http://127.0.0.1:1\", \"pid\": 1}";
  Backend b(ready_);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for the new pid instead of for the file, since a file with the old content is there from
  // the beginning.
  while (read_file(ready_).find("\"pid\": " + std::to_string(b.child().pid())) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  b.child().close_stdin();
  EXPECT_EQ(b.child().wait(10s), 0);
}

// The pid a ready file names, or 0 while it is missing or not yet whole.
long long ready_pid(const fs::path& ready) {
  try {
    // A file that is half written fails to parse and an empty one does too. Both end in the catch
    // below and give 0, so a caller can simply poll again.
    return parse_json_text(read_file(ready)).value("pid", 0LL);
  } catch (const std::exception&) {
    return 0;
  }
}

// Two backends share one ready path, as when a parent starts a new one before the old one has
// ended. A backend may remove the file only while it still describes that backend.
TEST_F(BackendLifetime, AnEndingBackendLeavesTheLiveReadyFileOfALaterOne) {
  struct Case {
    const char* name;
    std::function<void(ChildProcess&)> stop;
  };
  const Case cases[] = {
      {"the first ends by end of input", [](ChildProcess& c) { c.close_stdin(); }},
      {"the first ends by SIGTERM", [](ChildProcess& c) { c.signal(SIGTERM); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend first(ready_);
    ASSERT_TRUE(first.start()) << first.child().err();
    Backend second(ready_);
    // The first must not be stopped before the file names the second. Otherwise it would rightly
    // remove its own file and the test would prove nothing.
    ASSERT_TRUE(testing::eventually([&] { return ready_pid(ready_) == second.child().pid(); }))
        << "the second backend never replaced the file";
    ASSERT_TRUE(second.start()) << second.child().err();

    c.stop(first.child());
    EXPECT_EQ(first.child().wait(10s), 0);
    // Checked after the first has exited, when any removal it makes has already happened.
    EXPECT_EQ(ready_pid(ready_), second.child().pid()) << "the first backend removed the second's file";
    EXPECT_EQ(second.get("/api/state").status, 200);

    // Now the file names the backend that is ending, so this time it has to go.
    second.child().close_stdin();
    EXPECT_EQ(second.child().wait(10s), 0);
    EXPECT_FALSE(fs::exists(ready_)) << "the second backend's own file is removed";
  }
}

TEST_F(BackendLifetime, ReadyNamesOfEveryAllowedLength) {
  struct Case {
    const char* name;
    std::string file_name;
  };
  // 248 + 5 characters make 253 and 250 + 5 make 255. A temporary name formed by adding to the
  // ready name would pass the limit of 255 in the longest cases, so the start would fail there.
  const Case cases[] = {
      {"253 characters with a suffix", std::string(248, 'r') + ".json"},
      {"255 characters, the longest a name may be", std::string(250, 'r') + ".json"},
      {"255 characters without a suffix", std::string(255, 'r')},
      {"one character", "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path ready = dir.path() / c.file_name;
    Backend b(ready);
    ASSERT_TRUE(b.start()) << b.child().err();
    EXPECT_EQ(ready_pid(ready), b.child().pid());
    // The mask keeps the permission bits alone. The file must be readable and writable by its
    // owner and closed to everyone else, which is mode 0600.
    EXPECT_EQ(fs::status(ready).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The folder is new for each case, so its full listing shows any file the backend left.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{c.file_name}) << "no temporary file is left beside it";
    EXPECT_EQ(b.get("/api/state").status, 200);
    b.child().close_stdin();
    EXPECT_EQ(b.child().wait(10s), 0);
    EXPECT_FALSE(fs::exists(ready));
  }
}

TEST_F(BackendLifetime, TheReadyFileComesWholeInOneStepAndFollowsNoPlantedLink) {
  // The witness holds another user's data; whatever the backend writes into an existing
  // file (through a hard link or a symbolic link) would show up in it.
  struct Case {
    const char* name;
    std::string ready;   // file name of the ready path
    std::string planted;  // name of a link to the witness that exists before the start
    bool hard;
  };
  // A hard link is a second name for the same file, so writing in place would change the witness,
  // while replacing the name leaves it alone. The symbolic link has the name a temporary file
  // might get, and opening it for writing would lead to the witness.
  const Case cases[] = {
      {"a .tmp ready path is replaced, not written in place", "ready.tmp", "ready.tmp", true},
      {"an earlier ready file is replaced, not written in place", "ready.json", "ready.json", true},
      {"a link at the once-predictable temporary name is not followed", "ready.json", "ready.tmp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path witness = dir.path() / "witness";
    std::ofstream(witness) << "precious";
    fs::permissions(witness, fs::perms::owner_read | fs::perms::owner_write);
    if (c.hard) {
      fs::create_hard_link(witness, dir.path() / c.planted);
    } else {
      fs::create_symlink(witness, dir.path() / c.planted);
    }
    const fs::path ready = dir.path() / c.ready;
    Backend b(ready);
    ASSERT_TRUE(b.start()) << b.child().err();
    // The main check: the content is still what was written before the backend started.
    EXPECT_EQ(read_file(witness), "precious");
    EXPECT_NE(read_file(ready).find("\"pid\": " + std::to_string(b.child().pid())), std::string::npos);
    EXPECT_EQ(fs::status(ready).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    // A set drops repeats. Where the ready name and the planted name are equal it holds two names;
    // in the last case it holds three, as the unused link must stay where it was.
    std::set<std::string> want = {"witness", c.ready, c.planted};
    EXPECT_EQ(names, want);
    b.child().close_stdin();
    EXPECT_EQ(b.child().wait(10s), 0);
    EXPECT_FALSE(fs::exists(ready));
  }
}

TEST_F(BackendLifetime, DeepBodiesDoNotEndItOnASmallStack) {
  // 512 KiB: what threads get by default on macOS.
  Backend b(ready_, {"--demo"}, "backend_entry", {"/bin/sh", "-c", "ulimit -s 512 && exec \"$0\" \"$@\""});
  ASSERT_TRUE(b.start()) << b.child().err();
  struct Case {
    const char* name;
    std::string body;
    std::string error_start;
  };
  // The enclosing object counts as one level, so 63 arrays inside it reach exactly 64 and pass the
  // parser. That value is then refused as an address, and the message quotes it, which means
  // walking the full depth once more to write it out.
  const Case cases[] = {
      {"2035 levels", "{\"local_ip\":" + std::string(2035, '[') + std::string(2035, ']') + "}",
       "Invalid JSON: nested deeper than 64 levels."},
      {"as deep as allowed, written out in the message",
       "{\"local_ip\":" + std::string(63, '[') + std::string(63, ']') + "}", "'" + std::string(63, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b.post("/api/discover", c.body);
    EXPECT_EQ(r.status, 400);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(error_of(r).rfind(c.error_start, 0), 0u) << error_of(r);
  }
  // A stack overflow would have ended the process, so an answer here shows that it lived through
  // both bodies.
  EXPECT_EQ(b.get("/api/state").status, 200);
  b.child().close_stdin();
  EXPECT_EQ(b.child().wait(10s), 0);
  EXPECT_FALSE(fs::exists(ready_));
}

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // split starts after the last parenthesis and the space behind it.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // After the command name: state is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stol(field);
  }
  // The kernel counts in clock ticks; at 100 ticks a second, 150 ticks are 1.5 s.
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(BackendLifetime, RunningOutOfDescriptorsDoesNotSpinTheServer) {
  if (!fs::exists("/proc/self/stat")) GTEST_SKIP() << "reads CPU time from /proc";
  // Runs the backend through a shell that allows it 64 open descriptors, fewer than the 80 clients
  // opened below.
  Backend b(ready_, {"--demo"}, "backend_entry", {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""});
  ASSERT_TRUE(b.start()) << b.child().err();
  // CPU used over 2 s windows (measurements, not waits for an event): first idle, as the
  // baseline of this build (sanitizers have busy threads of their own), then with more idle
  // clients than the process has descriptors, after a second for the server to take them.
  const auto cpu_over_window = [&] {
    const double before = cpu_seconds(b.child().pid());
    std::this_thread::sleep_for(2s);
    return cpu_seconds(b.child().pid()) - before;
  };
  const double baseline = cpu_over_window();
  std::vector<std::unique_ptr<SplitClient>> idle;
  // The kernel completes a connection before the server accepts it, so these clients can connect
  // even when the server has no descriptor left for them.
  for (int i = 0; i < 80; ++i) {
    idle.push_back(std::make_unique<SplitClient>(b.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::this_thread::sleep_for(1s);
  // A server that polls a listener it cannot accept from burns a core; a waiting one does not.
  EXPECT_LT(cpu_over_window(), baseline + 0.15);
  // Once the idle clients leave, requests are answered again.
  idle.clear();
  EXPECT_EQ(b.get("/api/state").status, 200);
  b.child().close_stdin();
  EXPECT_EQ(b.child().wait(10s), 0);
}

// Runs the program directly, so that each case controls the whole command line. Status 2 stands
// for a wrong command line and comes with the usage text, 1 for a start that failed, and 0 for
// help.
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
    // The unknown option comes with a valid ready path, so this also shows that the command line
    // is refused before the file is written.
    EXPECT_FALSE(fs::exists(ready_));
  }
}

}  // namespace
}  // namespace lumivane
