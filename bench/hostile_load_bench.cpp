// Latency of well-behaved clients while hostile ones hammer the demo backend on loopback:
// 256 clients poll /api/state and /api/meters every 100 ms, first alone ("quiet", the
// anchor), then while 64 connections sit on half-sent requests (re-opened as the read
// deadline lets them go), heads over the size limit and bodies of 4096 and 4097 bytes come
// in a loop, and bursts of 500 connections open and close at once, twice a second. Target: p99 of
// the well-behaved clients under 10 ms under the hostile load. Then a flood: 6,000 connections
// that drip bytes of heads they never finish (re-opened whenever the server closes one), more
// than the server serves at once, while one client GETs /api/state in turn. Target: every such
// GET answered within 1 s.
//
//   build-release/bench/hostile_load_bench [seconds per phase]
//
// The last lines are key=value figures for bench/run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/load/load_clients.hpp"
#include "tests/support/backend_process.hpp"
#include "tests/support/http_client.hpp"
#include "ui/common/descriptor_limit.hpp"

using namespace std::chrono_literals;
namespace t = lumivane::testing;

namespace {

double percentile(std::vector<long> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))]) /
         1000.0;
}

int open_and_send(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

struct Phase {
  double p50, p99, max;
  long answers, bad;
};

Phase poll_for(int port, double seconds) {
  auto check = [](const std::string& target, int status, const std::string&) {
    return status == 200 ? std::string() : target + " " + std::to_string(status);
  };
  t::Pollers pollers(port, 256, {"/api/state", "/api/meters"}, 100ms, check);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  pollers.stop();
  const auto lat = pollers.latencies();
  return {percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 1.0), pollers.answers(), pollers.bad()};
}

constexpr int FLOOD_CONNECTIONS = 6000;

struct Flood {
  Phase gets;
  long opened, closed;
  std::string note;
};

// One client GETs /api/state in turn, each GET on a new connection, while the flood runs.
Flood flood_for(int port, double seconds) {
  lumivane::raise_descriptor_limit();
  t::DrippingFlood flood(port, FLOOD_CONNECTIONS, 500ms, std::chrono::seconds(static_cast<long>(seconds) + 60));
  // The server is full once it has closed a first connection (let go, or at its read deadline).
  const auto start = std::chrono::steady_clock::now();
  const bool full = t::eventually([&] { return flood.closed_by_server() > 0; }, 30s);
  const auto filled = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<long> latencies;
  long bad = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const auto sent = std::chrono::steady_clock::now();
    const int status = t::get(port, "/api/state").status;
    latencies.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent).count());
    bad += status != 200;
  }
  flood.stop();
  char note[96];
  std::snprintf(note, sizeof note, "%s after %.1f s", full ? "server full" : "server never full", filled);
  return {{percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
           static_cast<long>(latencies.size()), bad},
          flood.opened(),
          flood.closed_by_server(),
          note};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
  ::setenv("LUMIVANE_BUILD_DIR", exe_dir.c_str(), 0);
  t::TempDir dir;
  t::Backend backend(dir.path() / "ready.json");
  if (!backend.start()) {
    std::fprintf(stderr, "backend did not start from %s\n", exe_dir.c_str());
    return 1;
  }
  const int port = backend.port();
  const std::string host = "Host: " + backend.host() + "\r\n";
  auto post_head = [&](std::size_t length) {
    return "POST /api/refresh HTTP/1.0\r\n" + host + "X-DPRO-Token: " + backend.token() +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };

  const Phase quiet = poll_for(port, seconds);

  std::atomic<bool> stop{false};
  std::atomic<long> released{0}, refused{0}, flooded{0};
  std::vector<std::thread> hostile;
  // 64 connections on half-sent requests, each re-opened when the server lets it go.
  hostile.emplace_back([&] {
    const std::string stalls[] = {"", "GET /api/state HTTP/1.0\r\n" + host + "X-Half: ", post_head(100) + "{"};
    std::vector<pollfd> fds;
    for (int i = 0; i < 64; ++i) fds.push_back({open_and_send(port, stalls[i % 3]), POLLIN, 0});
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[512];
        if (::recv(fds[i].fd, buf, sizeof buf, 0) > 0) continue;
        ::close(fds[i].fd);
        ++released;
        fds[i].fd = open_and_send(port, stalls[i % 3]);
      }
    }
    for (const auto& p : fds) ::close(p.fd);
  });
  // Heads over the limit and bodies at and over it, answered and closed by the server.
  hostile.emplace_back([&] {
    std::string body = R"({"pad": ")";
    body += std::string(4096 - body.size() - 2, 'x') + "\"}";
    const std::string requests[] = {"GET / HTTP/1.0\r\n" + host + "X: " + std::string(20000, 'y') + "\r\n\r\n",
                                    post_head(4096) + body, post_head(4097) + body + " "};
    for (std::size_t i = 0; !stop; ++i) {
      const auto h = t::hold_connection(port, requests[i % 3], 2s);
      refused += t::status_of(h.received) != 0;
      std::this_thread::sleep_for(5ms);
    }
  });
  // Bursts of 500 connections that close at once, half of them with a reset, twice a second.
  hostile.emplace_back([&] {
    for (long i = 0; !stop; ++i) {
      flooded += t::connect_and_close(port, i % 2 == 0);
      if (i % 500 == 499) std::this_thread::sleep_for(500ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  const Phase under = poll_for(port, seconds);
  stop = true;
  for (auto& th : hostile) th.join();

  const Flood flood = flood_for(port, seconds);

  std::fprintf(stderr,
               "256 clients polling every 100 ms, %.0f s per phase\n"
               "  quiet:   %ld answers (%ld bad), p50 %.2f ms, p99 %.2f ms, max %.2f ms\n"
               "  hostile: %ld answers (%ld bad), p50 %.2f ms, p99 %.2f ms, max %.2f ms\n"
               "  hostile clients: %ld stalled connections released, %ld oversized or sized requests answered, "
               "%ld open-and-close connections\n",
               seconds, quiet.answers, quiet.bad, quiet.p50, quiet.p99, quiet.max, under.answers, under.bad, under.p50,
               under.p99, under.max, released.load(), refused.load(), flooded.load());
  std::fprintf(stderr,
               "one client GETting in turn while %d connections drip unfinished heads (%s)\n"
               "  %ld answers (%ld bad), p50 %.2f ms, largest %.2f ms; the flood opened %ld connections, the "
               "server closed %ld\n",
               FLOOD_CONNECTIONS, flood.note.c_str(), flood.gets.answers, flood.gets.bad, flood.gets.p50,
               flood.gets.max, flood.opened, flood.closed);
  std::printf("quiet_p99_ms=%.3f\nhostile_p99_ms=%.3f\nhostile_bad=%ld\nflood_get_max_ms=%.3f\n", quiet.p99,
              under.p99, under.bad + quiet.bad, flood.gets.max);
  backend.child().close_stdin();
  backend.child().wait(30s);
  return under.bad + quiet.bad + flood.gets.bad == 0 ? 0 : 1;
}
