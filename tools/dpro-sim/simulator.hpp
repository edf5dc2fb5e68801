#pragma once
// A simulated DPRO on a real TCP socket, for tests, benchmarks and manual trials. It
// listens on one IPv4 address, accepts any number of control connections, answers
// queries and writes from its stored values, records every frame it receives (and every
// malformed one), sends meter notifications on request and injects faults.
//
// All of it runs on one event-loop thread; every public operation is safe from any thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/dpro-sim/device_model.hpp"

namespace lumivane::sim {

struct MalformedFrame {
  Bytes frame;
  std::string problem;
};

class DeviceSimulator {
 public:
  // Binds address:port (port 0 picks a free one) and starts serving. Throws
  // std::runtime_error when the address cannot be bound.
  explicit DeviceSimulator(const std::string& address, int port = DEFAULT_PORT);
  ~DeviceSimulator();
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  const std::string& address() const noexcept { return address_; }
  int port() const noexcept { return port_; }

  // Stored values: every setting on channels 1 and 2, link flags as (0x09, 1 or 2).
  std::optional<int> value(int parameter, int channel) const;
  bool set_value(int parameter, int channel, int value);

  // Every complete frame received, in order, over all connections; malformed ones also
  // appear in malformed().
  std::vector<Bytes> frames() const;
  std::size_t frame_count() const;
  std::vector<MalformedFrame> malformed() const;
  void clear_frames();

  void add_fault(const Fault& fault);
  StreamFaults stream_faults() const;
  void set_stream_faults(const StreamFaults& faults);
  void clear_faults();

  // Meter notifications to every connection at `rate_hz`; levels are the four level bytes.
  void start_meters(double rate_hz, const std::array<std::uint8_t, 4>& levels);
  void stop_meters();
  std::uint64_t meters_sent() const;
  // When the notification that brought meters_sent() to `count` was queued; nothing when it
  // has not been sent or is older than the last METER_TIMES_KEPT.
  std::optional<std::chrono::steady_clock::time_point> meter_sent_at(std::uint64_t count) const;
  static constexpr std::uint64_t METER_TIMES_KEPT = 1024;

  // Raw bytes to every open connection, behind whatever is already queued for it.
  void send_raw(const Bytes& bytes);
  // `frames` meter notifications and responses, mixed, in writes of random sizes, as fast
  // as the connections take them.
  void flood(std::size_t frame_count, std::uint32_t seed);
  // Off: nothing more is read from the connections, so what the host sends fills the
  // socket buffers; on: reading goes on with what piled up.
  void set_reading(bool on);
  // Closes every open connection now.
  void close_connections();

  std::size_t connections_accepted() const;
  std::size_t connections_open() const;
  // Bytes queued for the connections but not yet written.
  std::size_t bytes_pending() const;

  // Bounded waits; false when the time ran out.
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_connections(std::size_t accepted, std::chrono::milliseconds timeout) const;
  // `condition` runs without the simulator's lock, after every change and at least every 50 ms.
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

  // Called on the loop thread for connection events and received frames (program logging).
  void set_log(std::function<void(const std::string&)> log);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string address_;
  int port_ = 0;
  std::thread loop_;
};

}  // namespace lumivane::sim
