// Exchange latency of the device connection against the simulator, next to a raw TCP
// ping-pong of the same frame sizes between two plain sockets on the same path, in two
// forms: both ends blocking in recv, and both ends watching briefly before they block.
// Run inside the private test network (see bench/README.md):
//   scripts/with-test-network build/bench/dpro_exchange_bench [rounds]

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/common/socket_io.hpp"
#include "ui/controller/dpro_device.hpp"
#include "ui/controller/tcp_socket.hpp"
#include "ui/metering/metered_device.hpp"

namespace {

using namespace lumivane;
using Clock = std::chrono::steady_clock;
using lumivane::testing::DEVICE_IP;
using lumivane::testing::HOST_IP;

struct Stats {
  double median_us;
  double p90_us;
  double p99_us;
};

Stats stats_of(std::vector<double> samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) {
    return samples_us[static_cast<std::size_t>(q * static_cast<double>(samples_us.size() - 1))];
  };
  return {at(0.5), at(0.9), at(0.99)};
}

template <class F>
Stats measure(int rounds, F&& once) {
  for (int i = 0; i < rounds / 10 + 10; ++i) once();  // warm-up
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    once();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return stats_of(std::move(samples));
}

void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// How long the exchange's waiting caller watches for its answer before it sleeps.
constexpr auto SPIN = std::chrono::microseconds(50);

// Reads `size` bytes; with `spin`, first asks without blocking for up to SPIN (as the
// exchange's caller watches its queue), then blocks.
bool read_exactly(int fd, std::uint8_t* data, std::size_t size, bool spin) {
  for (std::size_t got = 0; got < size;) {
    ssize_t n = -1;
    if (spin) {
      const auto until = Clock::now() + SPIN;
      do {
        n = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        std::this_thread::yield();
      } while (Clock::now() < until);
    }
    if (n < 0) n = ::recv(fd, data + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// 28 bytes out, 21 back, over TCP_NODELAY sockets from the host side to the device side:
// the best a plain program does on the same path, with both ends blocking in recv, or
// with both ends watching for their data up to SPIN before they block.
Stats raw_round_trip(int rounds, bool spin) {
  FileDescriptor listener = open_socket(SOCK_STREAM);
  const sockaddr_in device = socket_address(DEVICE_IP, 0);
  ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&device), sizeof device);
  ::listen(listener.get(), 1);
  const std::string endpoint = local_endpoint(listener.get());
  const int port = std::stoi(endpoint.substr(endpoint.find(':') + 1));

  std::thread server([&listener, spin] {
    FileDescriptor peer(::accept(listener.get(), nullptr, nullptr));
    no_delay(peer.get());
    std::uint8_t request[28];
    const Bytes response(21, 0x3b);
    while (read_exactly(peer.get(), request, sizeof request, spin)) {
      send_all(peer.get(), response.data(), response.size(), std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
  });

  FileDescriptor client = open_socket(SOCK_STREAM);
  const sockaddr_in host = socket_address(HOST_IP, 0);
  ::bind(client.get(), reinterpret_cast<const sockaddr*>(&host), sizeof host);
  const sockaddr_in remote = socket_address(DEVICE_IP, port);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  no_delay(client.get());
  const Bytes request(28, 0x3b);
  std::uint8_t response[21];
  const Stats stats = measure(rounds, [&] {
    send_all(client.get(), request.data(), request.size(), std::chrono::steady_clock::now() + std::chrono::seconds(1));
    read_exactly(client.get(), response, sizeof response, spin);
  });
  client.reset();
  server.join();
  return stats;
}

// A plain socket asking the simulator: the simulator's own share of an exchange.
Stats raw_to_simulator(int rounds) {
  FileDescriptor client = open_socket(SOCK_STREAM);
  const sockaddr_in host = socket_address(HOST_IP, 0);
  ::bind(client.get(), reinterpret_cast<const sockaddr*>(&host), sizeof host);
  const sockaddr_in remote = socket_address(DEVICE_IP, DPRO_PORT);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  no_delay(client.get());
  const Bytes query = DPROProtocol::parameter_query(PARAM_GAIN, 1, DATATYPE_GAIN);
  std::uint8_t response[21];
  return measure(rounds, [&] {
    send_all(client.get(), query.data(), query.size(), std::chrono::steady_clock::now() + std::chrono::seconds(1));
    read_exactly(client.get(), response, sizeof response, false);
  });
}

// The sixteen reads of a device snapshot: five settings of each input, two of each output,
// and the two link flags.
void snapshot(DPRODevice& device) {
  for (int channel : {1, 2}) {
    device.read_parameter(PARAM_GAIN, channel, DATATYPE_GAIN);
    device.read_parameter(PARAM_PHANTOM, channel);
    device.read_parameter(PARAM_HPF, channel);
    device.read_parameter(PARAM_PAD, channel);
    device.read_parameter(PARAM_MODE, channel);
    device.read_parameter(PARAM_MUTE, channel);
    device.read_parameter(PARAM_LEVEL, channel, DATATYPE_LEVEL);
  }
  device.read_parameter(PARAM_LINK, GROUP_INPUTS);
  device.read_parameter(PARAM_LINK, GROUP_OUTPUTS);
}

void report(const char* name, const Stats& stats, double per, double raw_median) {
  std::fprintf(stderr, "%-44s median %8.1f us  p90 %8.1f  p99 %8.1f  per exchange %6.1f us  (%.2fx raw)\n",
               name, stats.median_us, stats.p90_us, stats.p99_us, stats.median_us / per,
               stats.median_us / per / raw_median);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  // Progress and link lines would swamp the figures; results go to standard error.
  // It binds the test network's addresses and must never reach a real interface.
  const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
  if (inside == nullptr || std::string(inside) != "1") {
    std::fprintf(stderr, "run it inside the private test network: scripts/with-test-network %s\n", argv[0]);
    return 2;
  }
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);

  const Stats blocking = raw_round_trip(rounds * 2, false);
  std::fprintf(stderr, "%-44s median %8.1f us  p90 %8.1f  p99 %8.1f\n", "raw TCP ping-pong, both ends blocking",
               blocking.median_us, blocking.p90_us, blocking.p99_us);
  const Stats spinning = raw_round_trip(rounds * 2, true);
  std::fprintf(stderr, "%-44s median %8.1f us  p90 %8.1f  p99 %8.1f\n", "raw TCP ping-pong, both ends spinning",
               spinning.median_us, spinning.p90_us, spinning.p99_us);
  // The anchor is the faster form: the best a plain program does on this path.
  const Stats raw = spinning.median_us < blocking.median_us ? spinning : blocking;
  std::fprintf(stderr, "%-44s median %8.1f us\n", "raw TCP ping-pong, best form", raw.median_us);

  sim::DeviceSimulator simulator(DEVICE_IP, DPRO_PORT);
  const Stats to_simulator = raw_to_simulator(rounds * 2);
  std::fprintf(stderr, "%-44s median %8.1f us  p90 %8.1f  p99 %8.1f\n", "plain socket query to the simulator",
               to_simulator.median_us, to_simulator.p90_us, to_simulator.p99_us);
  for (const bool quiet : {true, false}) {
    std::shared_ptr<DPRODevice> device =
        // The backend's device: metered, with progress lines but no transmit lines.
        quiet ? std::shared_ptr<DPRODevice>(std::make_shared<MeteredDevice>(
                    HOST_IP, DEVICE_IP, DeviceLines{.progress = print_lines, .transmit = {}}))
              : std::make_shared<DPRODevice>(HOST_IP, DEVICE_IP, printed_device_lines());
    device->connect();
    const std::string suffix = quiet ? " [quiet metered]" : " [TX lines to /dev/null]";
    const Stats read = measure(rounds, [&] { device->read_parameter(PARAM_GAIN, 1, DATATYPE_GAIN); });
    report(("read_parameter" + suffix).c_str(), read, 1, raw.median_us);
    const Stats snap = measure(rounds / 16 + 1, [&] { snapshot(*device); });
    report(("snapshot, 16 reads" + suffix).c_str(), snap, 16, raw.median_us);
    const Stats link = measure(rounds / 17 + 1, [&] { device->set_input_link(true); });
    report(("enable input link, 17 exchanges" + suffix).c_str(), link, 17, raw.median_us);
    device->disconnect();
  }
  return 0;
}
