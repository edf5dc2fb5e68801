// The launcher as a user starts it, and its recognition of an instance that already runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/support/backend_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/fd.hpp"
#include "ui/common/json.hpp"
#include "ui/run/launcher.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::build_path;

// A loopback server that answers each path with canned bytes (or not at all).
class StandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool silent = false;  // accept, read, never answer
  };

  explicit StandIn(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    listener_ = open_socket(SOCK_STREAM);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~StandIn() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> hosts() {
    std::lock_guard g(m_);
    return hosts_;
  }

 private:
  void loop() {
    std::vector<FileDescriptor> held;  // silent connections stay open until the end
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      FileDescriptor client(::accept(listener_.get(), nullptr, nullptr));
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      auto host_at = request.find("Host: ");
      {
        std::lock_guard g(m_);
        hosts_.push_back(request.substr(host_at + 6, request.find("\r\n", host_at) - host_at - 6));
      }
      auto it = answers_.find(path);
      Answer a = it == answers_.end() ? Answer{404, "{}"} : it->second;
      if (a.silent) {
        held.push_back(std::move(client));
        continue;
      }
      std::string response = "HTTP/1.0 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                             std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      ::send(client.get(), response.data(), response.size(), send_flags());
    }
  }

  std::map<std::string, Answer> answers_;
  FileDescriptor listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> hosts_;
};

const std::string MARKED_PAGE = "<!doctype html><title>Lumivane</title><div id=\"signal-groups\"></div>";
const std::string FIRST_RELEASE_CONFIG = R"({"token": "abc", "interfaces": [], "demo": false})";

TEST(ExistingUi, RecognisesOnlyAnInstanceOfThisSystemInTheSameMode) {
  std::string beyond = std::string(65536, ' ') + MARKED_PAGE;
  // The euro sign's three bytes straddle the 65536-byte boundary.
  std::string cut = MARKED_PAGE + std::string(65536 - MARKED_PAGE.size() - 1, ' ') + "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::map<std::string, StandIn::Answer> answers;
    bool demo;
    bool want;
  };
  const Case cases[] = {
      {"this release, same mode", {{"/api/config", {200, R"({"app_id": "lumivane-ui", "demo": true})"}}}, true, true},
      {"this release, other mode", {{"/api/config", {200, R"({"app_id": "lumivane-ui", "demo": true})"}}}, false, false},
      {"another app id", {{"/api/config", {200, R"({"app_id": "other", "demo": false})"}}}, false, false},
      {"app id null", {{"/api/config", {200, R"({"app_id": null, "token": "a", "interfaces": [], "demo": false})"}},
                       {"/", {200, MARKED_PAGE}}}, false, false},
      {"demo given as 1", {{"/api/config", {200, R"({"app_id": "lumivane-ui", "demo": 1})"}}}, true, false},
      {"demo missing", {{"/api/config", {200, R"({"app_id": "lumivane-ui"})"}}}, false, false},
      {"first release with both marks", {{"/api/config", {200, FIRST_RELEASE_CONFIG}}, {"/", {200, MARKED_PAGE}}}, false, true},
      {"first release, token not a string", {{"/api/config", {200, R"({"token": 1, "interfaces": [], "demo": false})"}},
                                             {"/", {200, MARKED_PAGE}}}, false, false},
      {"first release, page without the id", {{"/api/config", {200, FIRST_RELEASE_CONFIG}},
                                              {"/", {200, "<title>Lumivane</title>"}}}, false, false},
      {"first release, page without the title", {{"/api/config", {200, FIRST_RELEASE_CONFIG}},
                                                 {"/", {200, "<div id=\"signal-groups\">"}}}, false, false},
      {"marks beyond the first 65536 bytes", {{"/api/config", {200, FIRST_RELEASE_CONFIG}}, {"/", {200, beyond}}}, false, false},
      {"page cut inside a character", {{"/api/config", {200, FIRST_RELEASE_CONFIG}}, {"/", {200, cut}}}, false, false},
      {"page with an error status", {{"/api/config", {200, FIRST_RELEASE_CONFIG}}, {"/", {500, MARKED_PAGE}}}, false, false},
      {"config with an error status", {{"/api/config", {500, R"({"app_id": "lumivane-ui", "demo": false})"}}}, false, false},
      {"config not JSON", {{"/api/config", {200, "<html>"}}}, false, false},
      {"config an array", {{"/api/config", {200, "[]"}}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn server(c.answers);
    EXPECT_EQ(existing_ui(server.url(), c.demo), c.want);
    for (const auto& host : server.hosts()) EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
  }
}

TEST(ExistingUi, GivesUpOnASilentServerAfterTwoSeconds) {
  StandIn server({{"/api/config", {200, "", true}}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(existing_ui(server.url(), false));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
}

TEST(ExistingUi, NothingListening) {
  int port;
  {
    StandIn gone({});
    port = gone.port();
  }
  EXPECT_FALSE(existing_ui("http://127.0.0.1:" + std::to_string(port), false));
}

struct Launcher {
  explicit Launcher(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), build_path("lumivane"));
    child = std::make_unique<ChildProcess>(args, env);
  }
  std::unique_ptr<ChildProcess> child;
};

int port_of(const std::string& out) {
  auto at = out.find("http://127.0.0.1:");
  return at == std::string::npos ? 0 : std::stoi(out.substr(at + 17));
}

TEST(LauncherProcess, ServesOnAChosenPortAndEndsQuietlyOnCtrlC) {
  Launcher first({"--demo", "--port", "0"});
  ASSERT_TRUE(first.child->wait_for_output("Press Ctrl+C to stop.\n", 10s)) << first.child->err();
  const std::string out = first.child->out();
  const int port = port_of(out);
  ASSERT_GT(port, 0);
  EXPECT_EQ(out, "Lumivane: http://127.0.0.1:" + std::to_string(port) +
                     " [DEMO \xe2\x80\x94 no hardware connected]\nPress Ctrl+C to stop.\n");

  // A second start in the same mode points at the first.
  Launcher same({"--demo", "--port", std::to_string(port)});
  EXPECT_EQ(same.child->wait(10s), 0);
  EXPECT_EQ(same.child->out(), "Lumivane is already running: http://127.0.0.1:" + std::to_string(port) + "\n");

  // In the other mode the port counts as occupied.
  Launcher other({"--port", std::to_string(port)});
  EXPECT_EQ(other.child->wait(10s), 1);
  EXPECT_EQ(other.child->err(), "Port " + std::to_string(port) +
                                    " is occupied by another app or a different UI mode. Try --port " +
                                    std::to_string(port + 1) + ".\n");

  first.child->signal(SIGINT);
  EXPECT_EQ(first.child->wait(10s), 0);
  EXPECT_EQ(first.child->err(), "");
}

TEST(LauncherProcess, RefusedCommandLinesAndBadPorts) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int status;
    const char* err_start;
  };
  const Case cases[] = {
      {"port not an integer", {"--port", "eighty"}, 2, "Serve the Lumivane"},
      {"unknown option", {"--frobnicate"}, 2, "Serve the Lumivane"},
      {"port above 65535", {"--port", "65536"}, 1, "Cannot start UI: "},
      {"negative port", {"--port=-1"}, 1, "Cannot start UI: "},
      {"hexadecimal is not read as a port", {"--port", "0x50"}, 2, "Serve the Lumivane"},
      {"a port beyond every integer type", {"--port", "99999999999"}, 1, "Cannot start UI: port must be 0-65535.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Launcher l(c.args);
    EXPECT_EQ(l.child->wait(10s), c.status);
    EXPECT_EQ(l.child->err().rfind(c.err_start, 0), 0u) << l.child->err();
  }
}

// Holds a loopback port with a listener that is not this system; -1 when it is taken.
FileDescriptor occupy(int port) {
  FileDescriptor listener = open_socket(SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 4) != 0) {
    return FileDescriptor();
  }
  return listener;
}

TEST(LauncherProcess, PortDigitsAreDecimalAndTheHintNamesAUsablePort) {
  struct Case {
    const char* why;
    int held;               // the port another program holds
    std::string argument;  // as typed
    std::string hint;      // the port the message suggests
  };
  const Case cases[] = {
      {"a leading zero is not octal", 10100, "010100", "10101"},
      {"the highest port suggests the one below", 65535, "65535", "65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FileDescriptor held = occupy(c.held);
    if (!held) {
      ADD_FAILURE() << "port " << c.held << " is in use on this machine";
      continue;
    }
    Launcher l({"--port", c.argument});
    EXPECT_EQ(l.child->wait(10s), 1);
    EXPECT_EQ(l.child->err(), "Port " + std::to_string(c.held) +
                                  " is occupied by another app or a different UI mode. Try --port " + c.hint + ".\n");
  }
}

TEST(LauncherProcess, OpenUsesTheOpenerFoundOnPath) {
  char tmpl[] = "/tmp/lumivane-open-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  const fs::path log = dir / "opened";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\necho \"$@\" >> " << log.string() << "\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Launcher l({"--demo", "--open", "--port", "0"}, {"PATH=" + dir.string() + ":" + (path ? path : "")});
  ASSERT_TRUE(l.child->wait_for_output("Press Ctrl+C to stop.\n", 10s));
  const int port = port_of(l.child->out());
  // The opener's line is whole once it ends in a newline; the file exists before that.
  std::string opened;
  const bool written = testing::eventually([&] { return (opened = testing::read_file(log)).ends_with('\n'); });
  EXPECT_TRUE(written) << "the opener wrote: " << opened;
  EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(port) + "\n");
  l.child->signal(SIGINT);
  EXPECT_EQ(l.child->wait(10s), 0);
  fs::remove_all(dir);
}

TEST(LauncherProcess, AnInterfaceListThatHangsIsAnsweredAfterFourSecondsByEveryRoute) {
  char tmpl[] = "/tmp/lumivane-ifconfig-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  {
    // Lists one interface until the file "hang" exists, then never ends.
    std::ofstream script(dir / "ifconfig");
    script << "#!/bin/sh\nif [ -e " << (dir / "hang").string() << " ]; then exec sleep 60; fi\n"
           << "printf 'en9: flags=1\\n\\tinet 10.9.9.9 netmask 0xffffff00\\n'\n";
  }
  fs::permissions(dir / "ifconfig", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Launcher l({"--port", "0"}, {"PATH=" + dir.string() + ":" + (path ? path : "")});
  ASSERT_TRUE(l.child->wait_for_output("Press Ctrl+C to stop.\n", 10s)) << l.child->err();
  const int port = port_of(l.child->out());
  auto config = testing::get(port, "/api/config");
  ASSERT_EQ(config.status, 200) << config.body;
  const std::string token = parse_json_text(config.body)["token"];

  std::ofstream(dir / "hang").put('\n');
  const std::string message = "Listing the network interfaces took longer than 4 seconds. Try again.";
  struct Case {
    const char* name;
    std::string target;  // GET when the body is empty
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"configuration", "/api/config", "", 504},
      {"connect", "/api/connect", R"({"local_ip": "10.9.9.9", "device_ip": "10.9.9.10"})", 409},
      {"discover", "/api/discover", R"({"local_ip": "10.9.9.9"})", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = c.body.empty() ? testing::get(port, c.target) : testing::post(port, c.target, token, c.body);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3900ms);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(parse_json_text(r.body).value("error", ""), message) << r.body;
    // Nothing is left waiting: the service is free and tells the user why.
    Json state = parse_json_text(testing::get(port, "/api/state").body);
    EXPECT_EQ(state["busy"], nullptr);
    if (!c.body.empty()) { EXPECT_EQ(state["error"], message); }
  }
  l.child->signal(SIGINT);
  EXPECT_EQ(l.child->wait(10s), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumivane
