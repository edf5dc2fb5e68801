// OSC beside HTTP on the launcher: a gain set sent over OSC until its confirmed value reaches
// a subscriber, against the same set posted to /api/set until its 200, interleaved one by
// one so both meet the same load; then the HTTP set's round trip while 100,000 malformed
// datagrams flood the OSC port, against the same sets with none. Demo mode on loopback by
// default; "device" connects to the simulated device and must run inside the test network:
//
//   build-release/bench/osc_set_bench [sets] [demo|device]
//   scripts/with-test-network build-release/bench/osc_set_bench 200 device

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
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
#include "ui/osc/osc_codec.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = lumivane::testing;
using lumivane::FileDescriptor;
using lumivane::OscMessage;

namespace {

using lumivane::bench::ms_since;
using lumivane::bench::percentile;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A UDP socket on 127.0.0.1 with a port of the system's choice.
FileDescriptor udp_socket(int& port) {
  FileDescriptor fd = lumivane::open_socket(SOCK_DGRAM);
  sockaddr_in a = loopback(0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void send_to(const FileDescriptor& fd, int port, const std::string& bytes) {
  const sockaddr_in to = loopback(port);
  ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Waits for `address` carrying the int `value`; false after `timeout`.
bool wait_for(const FileDescriptor& fd, const std::string& address, std::int64_t value, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  char buffer[2048];
  while (Clock::now() < end) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    for (const OscMessage& m : lumivane::decode_packet(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      if (m.address == address && m.arguments.size() == 1 && m.arguments[0] == lumivane::OscArgument(value)) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int sets = argc > 1 ? std::stoi(argv[1]) : 200;
  const bool device = argc > 2 && std::string(argv[2]).starts_with("device");
  if (device && if_nametoindex("dpro0") == 0) {
    std::fprintf(stderr, "device mode runs inside scripts/with-test-network\n");
    return 2;
  }
  ::setenv("LUMIVANE_BUILD_DIR", (std::string(std::getenv("PWD")) + "/build-release").c_str(), 0);

  std::optional<lumivane::sim::DeviceSimulator> sim;
  // "device-external": a simulator (or device) already listens at the test network's address.
  if (device && !(argc > 2 && std::string(argv[2]).ends_with("external"))) sim.emplace(t::DEVICE_IP);
  t::TempDir data;
  std::vector<std::string> args{t::build_path("lumivane"), "--port", "0", "--osc", "0"};
  if (!device) args.push_back("--demo");
  t::ChildProcess launcher(args, {"LUMIVANE_DATA_DIR=" + data.path().string()});
  if (!launcher.wait_for_output("Press Ctrl+C to stop.", 20s)) {
    std::fprintf(stderr, "the launcher did not start: %s\n", launcher.err().c_str());
    return 1;
  }
  std::smatch m;
  const std::string out = launcher.out();
  std::regex_search(out, m, std::regex(R"(Lumivane: http://127\.0\.0\.1:(\d+))"));
  const int http_port = std::stoi(m[1]);
  std::regex_search(out, m, std::regex(R"(OSC: udp://127\.0\.0\.1:(\d+))"));
  const int osc_port = std::stoi(m[1]);
  const std::string token = lumivane::parse_json_text(t::get(http_port, "/api/config").body)["token"];
  if (device) {
    auto r = t::post(http_port, "/api/connect", token, t::CONNECT_BODY);
    if (r.status != 200) {
      std::fprintf(stderr, "connect failed: %s\n", r.body.c_str());
      return 1;
    }
  }

  // The device's transmit lines fill the pipe otherwise, and a launcher that cannot write
  // its log stops.
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining) {
      launcher.out();
      std::this_thread::sleep_for(20ms);
    }
  });

  int sender_port = 0, subscriber_port = 0;
  FileDescriptor sender = udp_socket(sender_port);
  FileDescriptor subscriber = udp_socket(subscriber_port);
  send_to(subscriber, osc_port, lumivane::encode_message({"/lumivane/subscribe", {std::int64_t{3600}}}));
  std::this_thread::sleep_for(300ms);  // the first full report passes
  {
    char drain[2048];
    while (::recv(subscriber.get(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }

  auto http_set = [&](int gain) {
    auto t0 = Clock::now();
    auto r = t::post(http_port, "/api/set", token,
                     R"({"group": "input", "field": "gain", "channel": 2, "value": )" + std::to_string(gain) + "}");
    const double ms = ms_since(t0);
    if (r.status != 200) std::fprintf(stderr, "http set: %d %s\n", r.status, r.body.c_str());
    return ms;
  };

  std::vector<double> osc_ms, http_ms;
  int lost = 0;
  for (int i = 0; i < sets; ++i) {
    // Input 1 over OSC, input 2 over HTTP, each to a value it does not hold yet.
    const int gain = 3 + (i % 2) * 3;
    auto t0 = Clock::now();
    send_to(sender, osc_port, lumivane::encode_message({"/lumivane/input/1/gain", {std::int64_t{gain}}}));
    if (wait_for(subscriber, "/lumivane/input/1/gain", gain, 5s)) {
      osc_ms.push_back(ms_since(t0));
    } else {
      ++lost;
    }
    // The subscriber hears of the new values before the job has ended; the HTTP set would
    // meet it as busy.
    const auto idle_by = Clock::now() + 5s;
    while (Clock::now() < idle_by &&
           !lumivane::parse_json_text(t::get(http_port, "/api/state").body)["busy"].is_null()) {
      std::this_thread::sleep_for(1ms);
    }
    http_ms.push_back(http_set(gain));
  }

  // The page's key step with and without a flood of malformed datagrams.
  std::vector<double> quiet_ms, flood_ms;
  for (int i = 0; i < sets; ++i) quiet_ms.push_back(http_set(3 + (i % 2) * 3));
  std::atomic<bool> flooding{true};
  std::atomic<int> flood_sent{0};
  std::thread flooder([&] {
    int port = 0;
    FileDescriptor fd = udp_socket(port);
    const std::string junk = std::string("/lumivane/input/1/gain\0\0,i", 26);  // cut short
    while (flood_sent < 100000) {
      send_to(fd, osc_port, junk);
      ++flood_sent;
    }
    flooding = false;
  });
  const auto flood_start = Clock::now();
  int during = 0;
  while (flooding || during < sets) {
    flood_ms.push_back(http_set(3 + (during % 2) * 3));
    ++during;
  }
  flooder.join();
  const double flood_took = ms_since(flood_start);

  std::printf("OSC set -> subscriber (%zu):   median %.2f ms  p95 %.2f ms  (lost %d)\n", osc_ms.size(),
              percentile(osc_ms, 0.5), percentile(osc_ms, 0.95), lost);
  std::printf("HTTP set -> 200 (%zu):         median %.2f ms  p95 %.2f ms  (the anchor; target OSC <= 1.1x)\n",
              http_ms.size(), percentile(http_ms, 0.5), percentile(http_ms, 0.95));
  std::printf("ratio OSC/HTTP:                median %.2f  p95 %.2f\n",
              percentile(osc_ms, 0.5) / percentile(http_ms, 0.5), percentile(osc_ms, 0.95) / percentile(http_ms, 0.95));
  std::printf("HTTP set, no flood (%zu):      median %.2f ms  p95 %.2f ms  (the anchor)\n", quiet_ms.size(),
              percentile(quiet_ms, 0.5), percentile(quiet_ms, 0.95));
  std::printf("HTTP set, flood (%zu):         median %.2f ms  p95 %.2f ms  (100,000 malformed datagrams in %.0f ms)\n",
              flood_ms.size(), percentile(flood_ms, 0.5), percentile(flood_ms, 0.95), flood_took);
  draining = false;
  drain.join();
  launcher.signal(SIGINT);
  launcher.wait(10s);
  if (const char* log = std::getenv("LUMIVANE_BENCH_LOG")) {
    if (FILE* f = std::fopen(log, "w")) {
      std::fputs(launcher.out().c_str(), f);
      std::fclose(f);
    }
  }
  std::printf("launcher's drop lines: %s\n", std::regex_search(launcher.out(), std::regex("OSC: dropped")) ? "yes" : "none");
  return 0;
}
