// The launcher with LAN access, run as a user runs it inside the private test network: a
// "phone" in the namespace reaches the host side's address, pairs with a code minted on the
// computer's page, rides a gain, and is refused in every way it must be.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sse_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/json.hpp"
#include "ui/common/socket_io.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::build_path;

const char* const LAN_IP = testing::HOST_IP;
// Event streams one device may hold open at once.
constexpr std::size_t STREAMS_PER_DEVICE = 4;
const char* const OTHER_IP = testing::DEVICE_IP;
const std::string IPHONE =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Mobile/15E148 Safari/604.1";

struct Answer {
  int status = 0;
  std::string head;
  std::string body;

  std::string header(const std::string& name) const {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      const std::size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos && ::strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        return line.substr(colon + 2);
      }
    }
    return "";
  }
  Json json() const { return parse_json_text(body); }
};

// A TCP connection to ip:port, from `from` when given; empty when refused.
FileDescriptor connect_to(const std::string& ip, int port, const char* from = nullptr) {
  FileDescriptor fd = open_socket(SOCK_STREAM);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &remote.sin_addr);
  if (connect_within(fd.get(), remote, 5s) != 0) return {};
  return fd;
}

// One HTTP/1.0 exchange; every wait bounded.
Answer exchange(const std::string& ip, int port, const std::string& request, const char* from = nullptr) {
  FileDescriptor fd = connect_to(ip, port, from);
  if (!fd) throw NetworkError("cannot connect to " + ip);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  send_all(fd.get(), request.data(), request.size(), deadline);
  std::string raw;
  char chunk[8192];
  for (;;) {
    const ReadResult got = read_some(fd.get(), chunk, sizeof chunk, deadline);
    if (got.timed_out()) throw TimeoutError("no whole answer from " + ip);
    if (got.error || got.count == 0) break;
    raw.append(chunk, got.count);
  }
  Answer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  answer.status = std::atoi(answer.head.c_str() + answer.head.find(' ') + 1);
  return answer;
}

// What a QR reader makes of a data: URL's SVG picture (rsvg-convert, then zbarimg); "" where
// those tools are missing.
std::string scan(const std::string& data_url) {
  if (!fs::exists("/usr/bin/rsvg-convert") || !fs::exists("/usr/bin/zbarimg")) return "";
  const std::string encoded = data_url.substr(data_url.find(',') + 1);
  std::string svg(encoded.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(svg.data()), svg.size(), encoded.data(), encoded.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return "not base64";
  }
  svg.resize(length);
  testing::TempDir dir;
  { std::ofstream(dir.path() / "code.svg") << svg; }
  ChildProcess render({"/usr/bin/rsvg-convert", "-o", (dir.path() / "code.png").string(), (dir.path() / "code.svg").string()});
  if (render.wait(30s) != 0) return "not rendered";
  ChildProcess reader({"/usr/bin/zbarimg", "--raw", "-q", (dir.path() / "code.png").string()});
  if (reader.wait(30s) != 0) return "not read";
  std::string text = reader.out();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string host = {};  // empty: the address and port called
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
};

Answer call(const std::string& ip, int port, const Call& c, const char* from = nullptr) {
  std::string request = c.method + " " + c.target + " HTTP/1.0\r\nHost: " +
                        (c.host.empty() ? ip + ":" + std::to_string(port) : c.host) + "\r\n";
  for (const auto& [name, value] : c.headers) request += name + ": " + value + "\r\n";
  if (c.method == "POST") request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
  request += "\r\n" + c.body;
  return exchange(ip, port, request, from);
}

// An event stream opened from the network with a device's cookie; every wait bounded.
class LanStream {
 public:
  LanStream(int port, const std::string& cookie) : fd_(connect_to(LAN_IP, port)) {
    if (!fd_) throw NetworkError("cannot connect to the LAN listener");
    const std::string request = "GET /api/events HTTP/1.0\r\nHost: " + std::string(LAN_IP) + ":" +
                                std::to_string(port) + "\r\nCookie: " + cookie + "\r\n\r\n";
    send_all(fd_.get(), request.data(), request.size(), std::chrono::steady_clock::now() + 5s);
  }
  // The answer's status once its head has come; for a 200, once its first state has come too.
  int opened() {
    if (!read_until("\r\n\r\n", 10s)) return 0;
    const int status = std::atoi(got_.c_str() + got_.find(' ') + 1);
    if (status == 200 && !read_until("event: state", 10s)) return 0;
    return status;
  }
  // Whether `text` comes after what was read so far, within `timeout`.
  bool delivers(const std::string& text, std::chrono::milliseconds timeout) {
    got_.clear();
    return read_until(text, timeout);
  }
  bool ends_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[8192];
    for (;;) {
      const ReadResult r = read_some(fd_.get(), chunk, sizeof chunk, deadline);
      if (r.timed_out()) return false;
      if (r.error || r.count == 0) return true;
    }
  }

 private:
  bool read_until(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[8192];
    while (got_.find(text) == std::string::npos) {
      const ReadResult r = read_some(fd_.get(), chunk, sizeof chunk, deadline);
      if (r.timed_out() || r.error || r.count == 0) return false;
      got_.append(chunk, r.count);
    }
    return true;
  }

  FileDescriptor fd_;
  std::string got_;
};

// A launcher with --lan and a data folder of its own; the folder outlives restarts.
class LanLauncher {
 public:
  explicit LanLauncher(const fs::path& data, std::vector<std::string> args) {
    args.insert(args.begin(), build_path("lumivane"));
    child_ = std::make_unique<ChildProcess>(args, std::vector<std::string>{"LUMIVANE_DATA_DIR=" + data.string()});
  }
  ChildProcess& child() { return *child_; }
  // Waits for the start and reads the port from the first line.
  int started() {
    if (!child_->wait_for_output("Press Ctrl+C to stop.\n", 20s)) return 0;
    const std::string& out = child_->out();
    const auto at = out.find("http://127.0.0.1:");
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + 17));
  }
  int stop() {
    child_->signal(SIGINT);
    return child_->wait(20s).value_or(-1);
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

class LanProcess : public ::testing::Test {
 protected:
  // `demo` false: the launcher drives the device found in the test network.
  void start(bool demo = true) {
    std::vector<std::string> args{"--port", std::to_string(port ? port : 0), "--lan", LAN_IP};
    if (demo) args.push_back("--demo");
    launcher.emplace(data(), args);
    port = launcher->started();
    ASSERT_GT(port, 0) << launcher->child().err();
    const Answer config = loopback({"GET", "/api/config"});
    ASSERT_EQ(config.status, 200);
    token = config.json()["token"].get<std::string>();
  }
  fs::path data() const { return folder.path() / "data"; }
  Answer loopback(const Call& c) { return call("127.0.0.1", port, c); }
  Answer lan(const Call& c, const char* from = nullptr) { return call(LAN_IP, port, c, from); }
  Answer panel(const std::string& route, const std::string& body) {
    return loopback({"POST", route, "", {{"X-DPRO-Token", token}}, body});
  }
  std::string cookie_name() const { return "lumivane-device-" + std::to_string(port); }

  // A new code for `role`, from the computer's panel.
  std::string mint(const std::string& role) {
    const Answer minted = panel("/api/lan/code", R"({"role": ")" + role + R"("})");
    EXPECT_EQ(minted.status, 200) << minted.body;
    const std::string link = minted.json()["code"]["link"].get<std::string>();
    EXPECT_TRUE(link.starts_with("http://" + std::string(LAN_IP) + ":" + std::to_string(port) + "/pair#")) << link;
    const std::string code = link.substr(link.find('#') + 1);
    secrets.push_back(code);
    return code;
  }
  Answer pair(const std::string& code, const char* from = nullptr, const std::string& name_member = "") {
    return lan({"POST", "/api/pair", "", {{"User-Agent", IPHONE}}, R"({"code": ")" + code + "\"" + name_member + "}"},
               from);
  }
  // Pairs a device and returns its Cookie header value.
  std::string paired_cookie(const std::string& role, std::string* id = nullptr) {
    const Answer paired = pair(mint(role));
    EXPECT_EQ(paired.status, 200) << paired.body;
    const std::string set_cookie = paired.header("Set-Cookie");
    const std::string lead = cookie_name() + "=";
    EXPECT_TRUE(set_cookie.starts_with(lead)) << set_cookie;
    const std::string credential = set_cookie.substr(lead.size(), set_cookie.find(';') - lead.size());
    EXPECT_EQ(credential.size(), 43u);
    secrets.push_back(credential);
    if (id) *id = paired.json()["id"].get<std::string>();
    return lead + credential;
  }

  testing::TempDir folder;
  std::optional<LanLauncher> launcher;
  int port = 0;
  std::string token;
  std::vector<std::string> secrets;  // every code and credential handed out
};

TEST_F(LanProcess, APhonePairsAndRidesAGainWithConfirmedValues) {
  sim::DeviceSimulator device(testing::DEVICE_IP);
  start(false);
  EXPECT_EQ(launcher->child().out(),
            "Lumivane: http://127.0.0.1:" + std::to_string(port) + "\n" +
                "Phones and tablets: http://" + LAN_IP + ":" + std::to_string(port) +
                "/pair \xe2\x80\x94 pair them from the page's \"Phones and tablets\" panel.\nPress Ctrl+C to stop.\n");

  const Answer page = lan({"GET", "/pair"});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Lumivane</title>"), std::string::npos);

  testing::SseClient computer(port);
  ASSERT_TRUE(computer.read_head());
  // The phone scans the picture the computer shows, and pairs with what it reads.
  const Answer minted = panel("/api/lan/code", R"({"role": "control"})");
  ASSERT_EQ(minted.status, 200);
  const std::string link = minted.json()["code"]["link"];
  secrets.push_back(link.substr(link.find('#') + 1));
  const std::string scanned = scan(minted.json()["code"]["qr"]);
  if (!scanned.empty()) {
    EXPECT_EQ(scanned, link);
  }
  const std::string read = scanned.empty() ? link : scanned;
  const Answer paired = pair(read.substr(read.find('#') + 1));
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(paired.header("Set-Cookie").substr(paired.header("Set-Cookie").find(';')),
            "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
  const Json who = paired.json();
  EXPECT_EQ(who["name"], "iPhone");
  EXPECT_EQ(who["role"], "control");
  const std::string credential = paired.header("Set-Cookie").substr(cookie_name().size() + 1, 43);
  secrets.push_back(credential);
  const std::string cookie = cookie_name() + "=" + credential;

  // The computer's page hears of the opening, the new code and the pairing, and lists the phone.
  Json listed;
  for (const char* step : {"opening", "code", "pairing"}) {
    SCOPED_TRACE(step);
    const auto news = computer.next_of("lan", 10s);
    ASSERT_TRUE(news);
    listed = parse_json_text(news->data);
  }
  EXPECT_EQ(listed["code"], nullptr) << "the code is used";
  ASSERT_EQ(listed["devices"].size(), 1u);
  EXPECT_EQ(listed["devices"][0]["id"], who["id"]);
  EXPECT_EQ(listed["devices"][0]["browser"], "Safari on iOS");

  const Answer config = lan({"GET", "/api/config", "", {{"Cookie", cookie}}});
  ASSERT_EQ(config.status, 200);
  EXPECT_EQ(config.json()["token"], token);
  EXPECT_EQ(config.json()["client"], Json({{"id", who["id"]}, {"name", "iPhone"}, {"role", "control"}}));

  // The computer connects; the phone works the channels.
  const Answer connected = loopback({"POST", "/api/connect", "", {{"X-DPRO-Token", token}}, testing::CONNECT_BODY});
  ASSERT_EQ(connected.status, 200) << connected.body;
  for (int gain : {3, 6, 9, 12, 9, 6}) {
    SCOPED_TRACE(gain);
    const Answer set = lan({"POST", "/api/set", "", {{"Cookie", cookie}, {"X-DPRO-Token", token}},
                            R"({"group": "input", "field": "gain", "channel": 1, "value": )" + std::to_string(gain) + "}"});
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.json()["snapshot"]["inputs"][0]["gain"], gain);
    EXPECT_EQ(device.value(0x04, 1), gain / 3) << "the device holds the value";
    Json entry;
    ASSERT_TRUE(testing::eventually([&] {
      const auto logged = computer.next_of("log", 1s);
      if (logged) entry = parse_json_text(logged->data);
      return logged && entry["text"].get<std::string>().find("gain") != std::string::npos;
    }));
    EXPECT_EQ(entry["source"], "iPhone");
    EXPECT_NE(entry["text"].get<std::string>().find(std::to_string(gain) + " dB \xc2\xb7 confirmed"), std::string::npos)
        << entry;
  }
  const Answer state = lan({"GET", "/api/state", "", {{"Cookie", cookie}}});
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.json()["snapshot"]["inputs"][0]["gain"], 6);
  EXPECT_EQ(launcher->stop(), 0);
}

TEST_F(LanProcess, APhoneLeavesTheDevicesConnectionToTheComputer) {
  sim::DeviceSimulator device(testing::DEVICE_IP);
  start(false);
  ASSERT_EQ(loopback({"POST", "/api/connect", "", {{"X-DPRO-Token", token}}, testing::CONNECT_BODY}).status, 200);
  const Answer stored = loopback({"GET", "/api/settings"});
  ASSERT_EQ(stored.status, 200);
  Json elsewhere = stored.json();
  elsewhere["settings"]["interface"] = testing::DEVICE_IP;
  Json by_hand = stored.json();
  by_hand["settings"]["auto_reconnect"] = false;
  Json renamed = stored.json();
  renamed["settings"]["channel_names"]["input.1"] = "Kick";
  const std::string computer_only = "Only the computer's own page can connect, disconnect or discover.";
  struct Case {
    const char* name;
    std::string target, body;
    std::string watching;  // a device paired to watch is refused before the body is looked at
  };
  const std::string watch_only = "This device is paired to watch only.";
  const Case cases[] = {
      {"disconnect", "/api/disconnect", "{}", computer_only},
      {"connect", "/api/connect", testing::CONNECT_BODY, computer_only},
      {"discover", "/api/discover", R"({"local_ip": ")" + std::string(testing::HOST_IP) + "\"}", computer_only},
      {"reconnect now", "/api/reconnect", R"({"action": "now"})", computer_only},
      {"stop reconnecting", "/api/reconnect", R"({"action": "stop"})", computer_only},
      {"another interface kept", "/api/settings", dump_json(elsewhere), watch_only},
      {"no reconnecting by itself", "/api/settings", dump_json(by_hand), watch_only},
  };
  const std::string control = paired_cookie("control");
  const std::string watcher = paired_cookie("view only");
  for (const auto& c : cases) {
    for (const bool watching : {false, true}) {
      SCOPED_TRACE(std::string(watching ? "view only: " : "control: ") + c.name);
      const Answer got = lan({"POST", c.target, "", {{"Cookie", watching ? watcher : control}, {"X-DPRO-Token", token}},
                              c.body});
      EXPECT_EQ(got.status, 403) << got.body;
      EXPECT_EQ(got.json()["error"], watching ? c.watching : computer_only);
    }
  }
  // Still connected over the one connection the computer made, the settings as they were.
  const Json state = loopback({"GET", "/api/state"}).json();
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["device_ip"], testing::DEVICE_IP);
  EXPECT_EQ(device.connections_accepted(), 1u);
  EXPECT_EQ(loopback({"GET", "/api/settings"}).json()["settings"], stored.json()["settings"]);
  // The channels stay the phone's to name.
  const Answer named = lan({"POST", "/api/settings", "", {{"Cookie", control}, {"X-DPRO-Token", token}},
                            dump_json(renamed)});
  EXPECT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(launcher->stop(), 0);
}

TEST_F(LanProcess, EveryRefusalHolds) {
  start();
  std::string revoked_id;
  const std::string control = paired_cookie("control");
  const std::string watcher = paired_cookie("view only");
  const std::string revoked = paired_cookie("control", &revoked_id);
  ASSERT_EQ(panel("/api/lan/revoke", R"({"id": ")" + revoked_id + R"("})").status, 200);
  const std::string used = mint("control");
  ASSERT_EQ(pair(used).status, 200);
  const std::string replaced = mint("control");
  mint("control");

  const std::string lan_host = std::string(LAN_IP) + ":" + std::to_string(port);
  const std::string set_body = R"({"group": "input", "field": "gain", "channel": 1, "value": 3})";
  struct Case {
    const char* name;
    bool on_loopback;
    Call call;
    int status;
    std::string error;  // "" for an answer that is not an error
  };
  const Case cases[] = {
      {"no credential", false, {"GET", "/api/state"}, 401, "Pair this device first."},
      {"no credential: no token handed out", false, {"GET", "/api/config"}, 401, "Pair this device first."},
      {"no credential: no stream", false, {"GET", "/api/events"}, 401, "Pair this device first."},
      {"no credential: no action", false, {"POST", "/api/set", "", {{"X-DPRO-Token", token}}, set_body}, 401,
       "Pair this device first."},
      {"a made-up credential", false, {"GET", "/api/state", "", {{"Cookie", cookie_name() + "=" + std::string(43, 'A')}}},
       401, "Pair this device first."},
      {"a revoked device", false, {"GET", "/api/state", "", {{"Cookie", revoked}}}, 401, "Pair this device first."},
      {"a wrong code", false, {"POST", "/api/pair", "", {}, R"({"code": "AAAAAAAAAAAAAAAAAAAAAA"})"}, 403,
       "This pairing code is not valid any more. Show a new code on the computer and scan it again."},
      {"a used code", false, {"POST", "/api/pair", "", {}, R"({"code": ")" + used + R"("})"}, 403,
       "This pairing code is not valid any more. Show a new code on the computer and scan it again."},
      {"a replaced code", false, {"POST", "/api/pair", "", {}, R"({"code": ")" + replaced + R"("})"}, 403,
       "This pairing code is not valid any more. Show a new code on the computer and scan it again."},
      {"view only posting", false,
       {"POST", "/api/set", "", {{"Cookie", watcher}, {"X-DPRO-Token", token}}, set_body}, 403,
       "This device is paired to watch only."},
      {"view only reading", false, {"GET", "/api/state", "", {{"Cookie", watcher}}}, 200, ""},
      {"a Host naming another address", false, {"GET", "/api/state", std::string(OTHER_IP) + ":" + std::to_string(port),
       {{"Cookie", control}}}, 403, "Invalid host."},
      {"loopback's Host on the LAN", false, {"GET", "/", "127.0.0.1:" + std::to_string(port)}, 403, "Invalid host."},
      {"another site's page posting with the phone's cookie", false,
       {"POST", "/api/set", "", {{"Cookie", control}, {"Origin", "http://evil.example"}}, set_body}, 403,
       "Reload this local control page and try again."},
      {"a POST outside the API, paired for control", false,
       {"POST", "/", "", {{"Cookie", control}, {"X-DPRO-Token", token}}, "{}"}, 404, "Not found."},
      {"the panel on the LAN, paired for control", false, {"GET", "/api/lan", "", {{"Cookie", control}}}, 404,
       "Not found."},
      {"minting on the LAN, paired for control", false,
       {"POST", "/api/lan/code", "", {{"Cookie", control}, {"X-DPRO-Token", token}}, R"({"role": "control"})"}, 404,
       "Not found."},
      {"revoking on the LAN, paired for control", false,
       {"POST", "/api/lan/revoke", "", {{"Cookie", control}, {"X-DPRO-Token", token}}, R"({"id": "d-x"})"}, 404,
       "Not found."},
      {"loopback unchanged: state without a credential", true, {"GET", "/api/state"}, 200, ""},
      {"loopback unchanged: the LAN's Host refused", true, {"GET", "/api/state", lan_host}, 403, "Invalid host."},
      {"loopback unchanged: no pairing page", true, {"GET", "/pair"}, 404, "Not found."},
      {"loopback unchanged: a POST without the token", true, {"POST", "/api/set", "", {}, set_body}, 403,
       "Reload this local control page and try again."},
      {"the panel needs the token", true, {"POST", "/api/lan/code", "", {}, R"({"role": "control"})"}, 403,
       "Reload this local control page and try again."},
      {"an unknown device", true,
       {"POST", "/api/lan/device", "", {{"X-DPRO-Token", token}}, R"({"id": "d-none", "name": "x"})"}, 404,
       "No such paired device."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer got = c.on_loopback ? loopback(c.call) : lan(c.call);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (!c.error.empty()) {
      EXPECT_EQ(got.json()["error"], c.error);
    }
    EXPECT_NE(got.header("Content-Security-Policy"), "");
  }

  // Pausing refuses pairing and drops the live code.
  const std::string before_pause = mint("control");
  const Answer paused = panel("/api/lan/pairing", R"({"open": false})");
  EXPECT_EQ(paused.json()["pairing"], false);
  EXPECT_EQ(paused.json()["code"], nullptr);
  EXPECT_EQ(pair(before_pause).json()["error"], "Pairing is paused on the computer.");
  EXPECT_EQ(panel("/api/lan/code", R"({"role": "control"})").json(), Json({{"error", "Pairing is paused."}}));
  EXPECT_EQ(panel("/api/lan/code", R"({"role": "control"})").status, 409);
  ASSERT_EQ(panel("/api/lan/pairing", R"({"open": true})").status, 200);
  EXPECT_EQ(pair(before_pause).status, 403) << "a code dropped by the pause stays dropped";
}

TEST_F(LanProcess, FiveFailedAttemptsInAMinuteRefuseThatAddress) {
  start();
  const std::string good = mint("control");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pair("wrong" + std::to_string(i), OTHER_IP).status, 403);
  }
  const Answer refused = pair(good, OTHER_IP);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json()["error"], "Too many pairing attempts. Wait a minute and try again.");
  // The code was not spent on a refused address, and another address may still pair with it.
  EXPECT_EQ(pair(good).status, 200);
}

TEST_F(LanProcess, ARevokeEndsTheOpenStreamAtOnce) {
  start();
  std::string id;
  const std::string cookie = paired_cookie("view only", &id);
  FileDescriptor stream = connect_to(LAN_IP, port);
  ASSERT_TRUE(stream);
  const std::string request = "GET /api/events HTTP/1.0\r\nHost: " + std::string(LAN_IP) + ":" + std::to_string(port) +
                              "\r\nCookie: " + cookie + "\r\n\r\n";
  send_all(stream.get(), request.data(), request.size(), std::chrono::steady_clock::now() + 5s);
  std::string got;
  char chunk[8192];
  const auto opened = std::chrono::steady_clock::now() + 10s;
  while (got.find("event: state") == std::string::npos) {
    const ReadResult r = read_some(stream.get(), chunk, sizeof chunk, opened);
    ASSERT_FALSE(r.timed_out() || r.error || r.count == 0) << got;
    got.append(chunk, r.count);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.0 200")) << got;
  EXPECT_TRUE(testing::eventually([&] { return loopback({"GET", "/api/lan"}).json()["devices"][0]["online"] == true; }));

  ASSERT_EQ(panel("/api/lan/revoke", R"({"id": ")" + id + R"("})").status, 200);
  // The server ends the stream: the next read sees its end well before any keep-alive.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  bool ended = false;
  while (!ended) {
    const ReadResult r = read_some(stream.get(), chunk, sizeof chunk, deadline);
    ASSERT_FALSE(r.timed_out()) << "the stream is still open";
    ended = r.error || r.count == 0;
  }
  EXPECT_EQ(lan({"GET", "/api/state", "", {{"Cookie", cookie}}}).status, 401);
}

TEST_F(LanProcess, APhoneHoldsFourStreamsAtMostAndTheComputersPageAlwaysGetsItsOwn) {
  start();
  const std::string cookie = paired_cookie("view only");
  // One phone opening 40: each beyond the fourth ends its oldest, so a reload always works.
  std::vector<std::unique_ptr<LanStream>> streams;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    streams.push_back(std::make_unique<LanStream>(port, cookie));
    ASSERT_EQ(streams.back()->opened(), 200);
  }
  for (std::size_t i = 0; i + STREAMS_PER_DEVICE < streams.size(); ++i) {
    EXPECT_TRUE(streams[i]->ends_within(5s)) << "stream " << i << " is still open";
  }
  testing::SseClient computer(port);
  ASSERT_TRUE(computer.read_head());
  EXPECT_EQ(computer.status(), 200) << "the computer's page lost its stream to a phone";

  // More phones fill the network's share; the slots kept for the computer stay free.
  std::vector<std::unique_ptr<LanStream>> more;
  int refused = 0;
  for (int phone = 0; phone < 6; ++phone) {
    const std::string other = paired_cookie("view only");
    for (std::size_t i = 0; i < STREAMS_PER_DEVICE; ++i) {
      more.push_back(std::make_unique<LanStream>(port, other));
      const int status = more.back()->opened();
      EXPECT_TRUE(status == 200 || status == 503) << status;
      refused += status == 503;
    }
  }
  EXPECT_EQ(refused, 4) << "7 phones of 4 streams each: 28 asked, 24 served";
  std::vector<std::unique_ptr<testing::SseClient>> pages;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    pages.push_back(std::make_unique<testing::SseClient>(port));
    ASSERT_TRUE(pages.back()->read_head());
    EXPECT_EQ(pages.back()->status(), 200);
  }
  // The first phone's four still deliver: a change made on the computer reaches each.
  ASSERT_EQ(loopback({"POST", "/api/set", "", {{"X-DPRO-Token", token}},
                      R"({"group": "input", "field": "gain", "channel": 1, "value": 33})"})
                .status,
            200);
  for (std::size_t i = streams.size() - STREAMS_PER_DEVICE; i < streams.size(); ++i) {
    EXPECT_TRUE(streams[i]->delivers("\"gain\": 33", 10s)) << "stream " << i;
  }
  EXPECT_EQ(launcher->stop(), 0);
}

TEST_F(LanProcess, ARevokeInOneLauncherEndsTheDevicesStreamInAnotherOnTheSameFolder) {
  start();
  const std::string cookie = paired_cookie("view only");
  std::string id;
  const std::string kept = paired_cookie("view only", &id);
  const Json listed = loopback({"GET", "/api/lan"}).json();
  std::string revoked_id;
  for (const auto& device : listed["devices"]) {
    if (device["id"] != id) revoked_id = device["id"];
  }
  ASSERT_FALSE(revoked_id.empty());
  // A second launcher on the same data folder, on a port of its own: the same credentials hold.
  LanLauncher other(data(), {"--demo", "--port", "0", "--lan", LAN_IP});
  const int other_port = other.started();
  ASSERT_GT(other_port, 0) << other.child().err();
  const auto there = [&](const std::string& mine) {
    return "lumivane-device-" + std::to_string(other_port) + mine.substr(mine.find('='));
  };
  LanStream revoked_stream(other_port, there(cookie));
  ASSERT_EQ(revoked_stream.opened(), 200);
  LanStream kept_stream(other_port, there(kept));
  ASSERT_EQ(kept_stream.opened(), 200);

  ASSERT_EQ(panel("/api/lan/revoke", R"({"id": ")" + revoked_id + R"("})").status, 200);
  // The other launcher finds the file changed and ends the stream within a few seconds, well
  // before its 15-second keep-alive; the device still paired keeps its own.
  EXPECT_TRUE(revoked_stream.ends_within(5s)) << "the revoked device's stream is still delivering";
  const std::string other_token = call("127.0.0.1", other_port, {"GET", "/api/config"}).json()["token"];
  ASSERT_EQ(call("127.0.0.1", other_port,
                 {"POST", "/api/set", "", {{"X-DPRO-Token", other_token}},
                  R"({"group": "input", "field": "gain", "channel": 1, "value": 33})"})
                .status,
            200);
  EXPECT_TRUE(kept_stream.delivers("\"gain\": 33", 10s));
  EXPECT_EQ(call(LAN_IP, other_port, {"GET", "/api/state", "", {{"Cookie", there(cookie)}}}).status, 401);
  EXPECT_EQ(other.stop(), 0);
  EXPECT_EQ(launcher->stop(), 0);
}

TEST_F(LanProcess, PairingAndRevokeSurviveARestartAndNoSecretIsPrintedOrKept) {
  start();
  std::string revoked_id, renamed_id;
  const std::string kept = paired_cookie("control", &renamed_id);
  const std::string revoked = paired_cookie("control", &revoked_id);
  ASSERT_EQ(panel("/api/lan/revoke", R"({"id": ")" + revoked_id + R"("})").status, 200);
  ASSERT_EQ(panel("/api/lan/device", R"({"id": ")" + renamed_id + R"(", "name": "Stage left", "role": "view only"})")
                .status,
            200);
  mint("control");  // a live code, left unused
  std::string printed = launcher->child().out() + launcher->child().err();
  ASSERT_EQ(launcher->stop(), 0);
  printed += launcher->child().out() + launcher->child().err();

  start();
  const Answer config = lan({"GET", "/api/config", "", {{"Cookie", kept}}});
  ASSERT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(config.json()["client"]["name"], "Stage left");
  EXPECT_EQ(config.json()["client"]["role"], "view only");
  EXPECT_EQ(lan({"GET", "/api/state", "", {{"Cookie", revoked}}}).status, 401);
  EXPECT_EQ(loopback({"GET", "/api/lan"}).json()["code"], nullptr) << "codes live in memory only";
  ASSERT_EQ(launcher->stop(), 0);
  printed += launcher->child().out() + launcher->child().err();

  std::string kept_bytes;
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    if (entry.is_regular_file()) kept_bytes += testing::read_file(entry.path());
  }
  EXPECT_NE(kept_bytes.find("credential_hash"), std::string::npos);
  ASSERT_GE(secrets.size(), 5u);
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(printed.find(secret), std::string::npos);
    EXPECT_EQ(kept_bytes.find(secret), std::string::npos);
  }
}

TEST_F(LanProcess, ConnectionsHeldOpenFromTheNetworkLeaveBothPagesServed) {
  start();
  const std::string cookie = paired_cookie("control");
  // Clients that open connections and never finish a request, as a flood would.
  std::vector<FileDescriptor> held;
  for (int i = 0; i < 200; ++i) {
    FileDescriptor fd = connect_to(LAN_IP, port, OTHER_IP);
    ASSERT_TRUE(fd) << i;
    const std::string part = "GET / HTTP/1.0\r\n";
    send_all(fd.get(), part.data(), part.size(), std::chrono::steady_clock::now() + 5s);
    held.push_back(std::move(fd));
  }
  EXPECT_EQ(loopback({"GET", "/api/state"}).status, 200);
  EXPECT_EQ(lan({"GET", "/api/state", "", {{"Cookie", cookie}}}).status, 200);
  held.clear();
  EXPECT_EQ(launcher->stop(), 0);
}

TEST(LanLauncher, RefusedAddressesAndOptions) {
  testing::TempDir folder;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {"loopback", {"--lan", "127.0.0.1"}, 2, "--lan needs an address on the phones' network"},
      {"the wildcard: every interface would listen", {"--lan", "0.0.0.0"}, 2, "--lan needs one address of this computer"},
      {"broadcast", {"--lan", "255.255.255.255"}, 2, "--lan needs one address of this computer"},
      {"multicast", {"--lan", "224.0.0.251"}, 2, "--lan needs one address of this computer"},
      {"not an address", {"--lan", "stage.local"}, 2, "--lan needs an IPv4 address of this computer"},
      {"an address this machine does not have", {"--lan", "10.99.99.99"}, 1, "Cannot start LAN access on 10.99.99.99:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--demo", "--port", "0"});
    LanLauncher launcher(folder.path() / "data", args);
    EXPECT_EQ(launcher.child().wait(20s), c.status);
    EXPECT_TRUE(launcher.child().err().starts_with(c.err_start)) << launcher.child().err();
  }
}

TEST(LanLauncher, AnUnreadableDeviceListIsSetAsideAndReported) {
  testing::TempDir folder;
  const fs::path data = folder.path() / "data";
  fs::create_directories(data);
  { std::ofstream(data / "paired-devices.json") << "{\"version\": 1, \"devices\": [{"; }
  LanLauncher launcher(data, {"--demo", "--port", "0", "--lan", LAN_IP});
  ASSERT_GT(launcher.started(), 0) << launcher.child().err();
  EXPECT_TRUE(testing::eventually([&] { return launcher.child().err().find("could not be read") != std::string::npos; }))
      << launcher.child().err();
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    kept += entry.path().filename().string().starts_with("paired-devices.json.unreadable-");
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(launcher.stop(), 0);
}

TEST(LanLauncher, ARunningInstanceKeepsItsOwn) {
  testing::TempDir folder;
  LanLauncher first(folder.path() / "data", {"--demo", "--port", "0"});
  const int port = first.started();
  ASSERT_GT(port, 0);
  LanLauncher second(folder.path() / "data", {"--demo", "--port", std::to_string(port), "--lan", LAN_IP});
  EXPECT_EQ(second.child().wait(20s), 0);
  EXPECT_EQ(second.child().err(), "The --lan option was not applied: the running instance keeps its own.\n");
  // Without --lan the panel's route only says that it is off.
  const Answer lan_panel = call("127.0.0.1", port, {"GET", "/api/lan"});
  EXPECT_EQ(lan_panel.status, 200);
  EXPECT_EQ(lan_panel.body, R"({"enabled": false})");
  EXPECT_EQ(first.stop(), 0);
}

}  // namespace
}  // namespace lumivane
