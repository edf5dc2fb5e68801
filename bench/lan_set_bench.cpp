// A paired phone's key step beside the computer's own: a gain set posted to the LAN listener
// with a paired device's cookie, timed until its 200 (which carries the confirmed value),
// against the same set posted on loopback, interleaved set by set so both meet the same load.
// The launcher runs with --lan on the test network's host address, so this runs inside it:
//
//   scripts/with-test-network build-release/bench/lan_set_bench [sets] [demo|device]

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_stats.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/json.hpp"
#include "ui/common/socket_io.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = lumivane::testing;

namespace {

using lumivane::bench::ms_since;
using lumivane::bench::percentile;

// A status of 0 means no status line was read: the connect failed, or what arrived did not start
// as HTTP/1.0. The raw text keeps the headers, which the pairing step searches for its cookie.
struct Answer {
  int status = 0;
  std::string raw;
};

// One HTTP/1.0 request to ip:port, read to the server's close; every wait bounded.
Answer exchange(const char* ip, int port, const std::string& request) {
  lumivane::FileDescriptor fd = lumivane::open_socket(SOCK_STREAM);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  Answer answer;
  if (lumivane::connect_within(fd.get(), to, 5s) != 0) return answer;
  // One deadline covers the send and all the reads together, so with the 5 s allowed for
  // connecting, a call ends after about 25 s at the latest.
  const auto deadline = Clock::now() + 20s;
  lumivane::send_all(fd.get(), request.data(), request.size(), deadline);
  char chunk[8192];
  for (;;) {
    const lumivane::ReadResult got = lumivane::read_some(fd.get(), chunk, sizeof chunk, deadline);
    // A count of zero is the server's close, the normal end. A timeout or an error also ends the
    // loop, and the bytes read so far are kept.
    if (got.timed_out() || got.error || got.count == 0) break;
    answer.raw.append(chunk, got.count);
  }
  // The prefix is 9 characters long and atoi stops at the first non-digit, so "HTTP/1.0 200 OK"
  // gives 200.
  if (answer.raw.starts_with("HTTP/1.0 ")) answer.status = std::atoi(answer.raw.c_str() + 9);
  return answer;
}

// Each line in headers must bring its own CRLF, because Content-Length is appended directly behind
// it; an empty string adds no line.
std::string post(const std::string& host, const std::string& target, const std::string& headers,
                 const std::string& body) {
  return "POST " + target + " HTTP/1.0\r\nHost: " + host + "\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  const int sets = argc > 1 ? std::stoi(argv[1]) : 200;
  const bool device = argc > 2 && std::string(argv[2]) == "device";
  if (if_nametoindex("dpro0") == 0) {
    std::fprintf(stderr, "lan_set_bench runs inside scripts/with-test-network\n");
    return 2;
  }
  ::setenv("LUMIVANE_BUILD_DIR", (std::string(std::getenv("PWD")) + "/build-release").c_str(), 0);

  // Declared before the launcher, the simulator and the data folder are destroyed after it, so
  // both outlast the process that uses them.
  std::optional<lumivane::sim::DeviceSimulator> sim;
  if (device) sim.emplace(t::DEVICE_IP);
  t::TempDir data;
  // Port 0 leaves the choice to the system, so the real port has to be read from the launcher's
  // output below.
  std::vector<std::string> args{t::build_path("lumivane"), "--port", "0", "--lan", t::HOST_IP};
  if (!device) args.push_back("--demo");
  t::ChildProcess launcher(args, {"LUMIVANE_DATA_DIR=" + data.path().string()});
  if (!launcher.wait_for_output("Press Ctrl+C to stop.", 20s)) {
    std::fprintf(stderr, "the launcher did not start: %s\n", launcher.err().c_str());
    return 1;
  }
  std::smatch m;
  const std::string out = launcher.out();
  std::regex_search(out, m, std::regex(R"(Lumivane: http://127\.0\.0\.1:(\d+))"));
  const int port = std::stoi(m[1]);
  const std::string token = lumivane::parse_json_text(t::get(port, "/api/config").body)["token"];
  // Only device mode has to connect before the sets can reach a device; demo mode skips the
  // request.
  if (device && t::post(port, "/api/connect", token, t::CONNECT_BODY).status != 200) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }

  // Pair one device for control, as the phone would.
  const auto minted = lumivane::parse_json_text(t::post(port, "/api/lan/code", token, R"({"role": "control"})").body);
  // The pairing code is the part of the link behind the '#', and it alone is posted to /api/pair.
  const std::string link = minted["code"]["link"];
  // The LAN listener is reached at the same port number as the loopback one.
  const std::string lan_host = std::string(t::HOST_IP) + ":" + std::to_string(port);
  const Answer paired = exchange(t::HOST_IP, port,
                                 post(lan_host, "/api/pair", "", R"({"code": ")" + link.substr(link.find('#') + 1) + "\"}"));
  const auto at = paired.raw.find("Set-Cookie: ");
  if (paired.status != 200 || at == std::string::npos) {
    std::fprintf(stderr, "pairing failed: %s\n", paired.raw.c_str());
    return 1;
  }
  // The cookie is the text between the 12 characters of "Set-Cookie: " and the next ';', so
  // "Set-Cookie: a=b; Path=/" gives "a=b".
  const std::string cookie = paired.raw.substr(at + 12, paired.raw.find(';', at) - at - 12);

  // The device's transmit lines fill the pipe otherwise.
  std::atomic<bool> draining{true};
  // The thread uses the launcher by reference, so it is joined before the launcher is stopped and
  // destroyed.
  std::thread drain([&] {
    while (draining) {
      launcher.out();
      std::this_thread::sleep_for(20ms);
    }
  });

  // Both kinds go through exchange on a new connection, so each time covers connecting, the
  // request and reading to the server's close. An answer other than 200 is printed, and its time
  // still counts.
  auto set = [&](bool lan, int gain) {
    const std::string body =
        R"({"group": "input", "field": "gain", "channel": 1, "value": )" + std::to_string(gain) + "}";
    const auto t0 = Clock::now();
    const Answer r = lan ? exchange(t::HOST_IP, port,
                                    post(lan_host, "/api/set", "Cookie: " + cookie + "\r\nX-DPRO-Token: " + token + "\r\n", body))
                         : exchange("127.0.0.1", port,
                                    post("127.0.0.1:" + std::to_string(port), "/api/set", "X-DPRO-Token: " + token + "\r\n", body));
    const double ms = ms_since(t0);
    if (r.status != 200) std::fprintf(stderr, "%s set: %s\n", lan ? "LAN" : "loopback", r.raw.c_str());
    return ms;
  };

  std::vector<double> lan_ms, loop_ms;
  for (int i = 0; i < sets; ++i) {
    // Each set moves to a value the device does not hold yet; the two kinds take turns first.
    const bool lan_first = i % 2 == 0;
    const int gain = 3 + (i % 4) * 3;
    (lan_first ? lan_ms : loop_ms).push_back(set(lan_first, gain));
    (lan_first ? loop_ms : lan_ms).push_back(set(!lan_first, gain + 3));
  }
  std::printf("LAN set -> 200 (%zu):       median %.2f ms  p95 %.2f ms\n", lan_ms.size(), percentile(lan_ms, 0.5),
              percentile(lan_ms, 0.95));
  std::printf("loopback set -> 200 (%zu):  median %.2f ms  p95 %.2f ms  (the anchor; target LAN <= 1.2x)\n",
              loop_ms.size(), percentile(loop_ms, 0.5), percentile(loop_ms, 0.95));
  // These are ratios of percentiles, not percentiles of paired ratios: medians of 2.4 ms and 2.0
  // ms print 1.20. The target is only printed, and the exit code does not depend on it.
  std::printf("ratio LAN/loopback:         median %.2f  p95 %.2f\n", percentile(lan_ms, 0.5) / percentile(loop_ms, 0.5),
              percentile(lan_ms, 0.95) / percentile(loop_ms, 0.95));
  draining = false;
  drain.join();
  launcher.signal(SIGINT);
  launcher.wait(10s);
  return 0;
}
